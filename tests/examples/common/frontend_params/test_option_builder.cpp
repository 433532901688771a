// Parameter records turned into option objects of the public interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/option_values.h"
#include "common.h"
#include "frontend_test_util.h"

using fe_test::FrontendLogCapture;

namespace {

// The builders return a raw vx_opt that the caller has to free. Wrapping it at once in Opt keeps
// it from leaking when a fatal assertion leaves the test early; a null result is fine, since
// unique_ptr does not call its deleter for null.
struct OptDeleter {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};
using Opt = std::unique_ptr<vx_opt, OptDeleter>;

// Returns a sorted set, so comparisons do not depend on the order in which a builder sets its
// keys.
std::set<std::string> keys_of(const vx_opt* opt) {
    std::set<std::string> keys;
    for (const auto& entry : opt->values) keys.insert(entry.first);
    return keys;
}

// A key that was never set and a key set to an empty value are different outcomes, and many tests
// below depend on telling them apart.
bool has(const vx_opt* opt, const std::string& key) { return opt->values.count(key) != 0; }

// T must be exactly the stored alternative: integers are read as int64_t and fractions as double,
// even where the record's field is narrower. A wrong T makes std::get throw, and a missing key
// throws with its name, so either fails the test with a reason. The reference points into the
// option object and must not outlive it.
template <typename T>
const T& value_of(const vx_opt* opt, const std::string& key) {
    auto it = opt->values.find(key);
    if (it == opt->values.end()) throw std::runtime_error("key not set: " + key);
    return std::get<T>(it->second.value);
}

const std::string& text_of(const vx_opt* opt, const std::string& key) { return value_of<std::string>(opt, key); }

// A w x h image with `channel` channels whose bytes count up from `first`.
void fill_image(VXImageOwner& owner, uint32_t w, uint32_t h, uint32_t channel, uint8_t first = 0) {
    // The width is widened first so that the product is computed in size_t and not in 32 bits.
    const size_t bytes = size_t(w) * h * channel;
    // The buffer passes to the owner in reset(), so nothing here frees it.
    auto* pixels       = static_cast<uint8_t*>(std::malloc(bytes));
    // Values wrap after 255, but the largest image in these tests has 4 x 2 x 3 = 24 bytes, so its
    // bytes are all different and a shifted copy would show.
    for (size_t i = 0; i < bytes; ++i) pixels[i] = uint8_t(first + i);
    owner.reset(w, h, channel, pixels);
}

// frames counts sample frames, so 5 frames of 2 channels make 10 floats. The value is constant
// because the tests look at shapes and counts, not at the sound.
VXAudioOwner make_sound(uint32_t rate, uint32_t channels, size_t frames) {
    VXAudioOwner sound;
    sound.sample_rate = rate;
    sound.channels    = channels;
    sound.samples.assign(frames * channels, 0.25f);
    return sound;
}

} // namespace

// ---- context ------------------------------------------------------------------------------

TEST(ContextOptBuilder, DefaultRecordSetsOnlyTheAlwaysSetKeys) {
    VXContextParams params;
    Opt opt(params.to_context_opt());
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    EXPECT_EQ(opt->purpose, vx::api::Operation::Context);
    // The comparison is exact in both directions. A key that the builder newly sets for an
    // untouched record fails here until it is listed, which also catches an optional value passed
    // on by mistake.
    const std::set<std::string> expected = {
        "model_path",       "clip_l_path",        "clip_g_path",
        "clip_vision_path", "t5xxl_path",         "llm_path",
        "llm_vision_path",  "tokenizer",          "diffusion_model_path",
        "high_noise_diffusion_model_path",        "uncond_diffusion_model_path",
        "embeddings_connectors_path",             "vae_path",
        "audio_vae_path",   "audio_encoder_path", "taesd_path",
        "control_net_path", "ip_adapter_path",    "motion_module_path",
        "photo_maker_path", "pulid_weights_path", "tensor_type_rules",
        "embeddings",
    };
    EXPECT_EQ(keys_of(opt.get()), expected);
    // Paths that were not given are passed as empty text, not left out.
    EXPECT_EQ(text_of(opt.get(), "model_path"), "");
    EXPECT_TRUE(value_of<vx::api::EmbeddingValues>(opt.get(), "embeddings").entries.empty());
}

TEST(ContextOptBuilder, BackendAssignments) {
    // The key flags are separate from the texts because an empty assignment can be either passed
    // or left out: the first and the last row expect the same empty texts but opposite flags.
    struct Case {
        std::optional<std::string> backend, params_backend;
        bool offload, clip, vae, control;
        const char* runtime;    // expected runtime assignment
        const char* params;     // expected parameter assignment
        bool backend_key;       // "backend" passed
        bool params_key;        // "params_backend" passed
    };
    // Each CPU switch puts its part in front of what is there, with clip first, then vae, then
    // control. So "cuda0" grows to "te=cpu,cuda0", then "vae=cpu,te=cpu,cuda0", and ends with
    // "controlnet=cpu" at the front. The offload switch likewise puts "*=cpu" ahead of a given
    // "diffusion=disk".
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false, false, false, "", "", false, false},
        {"cuda0", std::nullopt, false, true, true, true, "controlnet=cpu,vae=cpu,te=cpu,cuda0", "", true, false},
        {std::nullopt, std::nullopt, false, true, false, false, "te=cpu", "", true, false},
        {std::nullopt, std::nullopt, true, false, false, false, "", "*=cpu", false, true},
        {std::nullopt, "diffusion=disk", true, false, false, false, "", "*=cpu,diffusion=disk", false, true},
        // A given but empty assignment still reaches the library.
        {"", "", false, false, false, false, "", "", true, true},
    };
    for (const Case& c : cases) {
        // A new record for each row, because to_context_opt() writes the derived assignments back
        // into the record, where the checks below read them.
        VXContextParams params;
        params.backend               = c.backend;
        params.params_backend        = c.params_backend;
        params.offload_params_to_cpu = c.offload;
        params.clip_on_cpu           = c.clip;
        params.vae_on_cpu            = c.vae;
        params.control_net_cpu       = c.control;
        Opt opt(params.to_context_opt());
        ASSERT_NE(opt, nullptr) << vx_get_last_error();
        EXPECT_EQ(params.runtime_backend_assignment, c.runtime);
        EXPECT_EQ(params.params_backend_assignment, c.params);
        EXPECT_EQ(has(opt.get(), "backend"), c.backend_key) << c.runtime;
        EXPECT_EQ(has(opt.get(), "params_backend"), c.params_key) << c.params;
        if (c.backend_key) EXPECT_EQ(text_of(opt.get(), "backend"), c.runtime);
        if (c.params_key) EXPECT_EQ(text_of(opt.get(), "params_backend"), c.params);
    }

    // The comma is added only when there is text to separate from, so the first call leaves
    // "a=cpu" without a trailing comma.
    std::string text;
    prepend_backend_assignment(text, "a=cpu");
    prepend_backend_assignment(text, "b=cpu");
    EXPECT_EQ(text, "b=cpu,a=cpu");
}

TEST(ContextOptBuilder, SetValuesReachTheirKeys) {
    VXContextParams params;
    params.model_path         = "/models/m.safetensors";
    params.n_threads          = 6;
    // The enum value reaches the object as its type name, "q8_0", not as a number.
    params.wtype              = VX_TYPE_Q8_0;
    params.rng_type           = "cpu";
    // The key is spelled differently from the field: tae_preview_only.
    params.taesd_preview_only = true;
    // One half is exact in binary, so widening the float to double changes nothing and the check
    // can ask for 0.5 itself.
    params.linear_scale       = 0.5f;
    params.flash_attn_mode    = "off,diffusion=on";
    params.embedding_map      = {{"bad", "/e/bad.pt"}, {"good", "/e/good.safetensors"}};
    params.ipa_cache_size     = 2; // --ipa-cache-size reaches the context
    Opt opt(params.to_context_opt());
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    const vx_opt* o = opt.get();
    EXPECT_EQ(text_of(o, "model_path"), "/models/m.safetensors");
    EXPECT_EQ(value_of<int64_t>(o, "n_threads"), 6);
    EXPECT_EQ(text_of(o, "wtype"), "q8_0");
    EXPECT_EQ(text_of(o, "rng_type"), "cpu");
    EXPECT_TRUE(value_of<bool>(o, "tae_preview_only"));
    EXPECT_DOUBLE_EQ(value_of<double>(o, "linear_scale"), 0.5);
    EXPECT_EQ(text_of(o, "flash_attn_mode"), "off,diffusion=on");
    EXPECT_EQ(value_of<int64_t>(o, "ipa_cache_size"), 2);
    // Setting rng_type does not fill in the sampler's own generator; an unset field stays an unset
    // key.
    EXPECT_FALSE(has(o, "sampler_rng_type"));

    const auto& embeddings = value_of<vx::api::EmbeddingValues>(o, "embeddings").entries;
    ASSERT_EQ(embeddings.size(), 2u);
    // EXPECT_STREQ compares the characters, so these checks hold wherever the object keeps its
    // strings.
    EXPECT_STREQ(embeddings[0].name, "bad");
    EXPECT_STREQ(embeddings[1].path, "/e/good.safetensors");
    // The record's own entries point into its map.
    ASSERT_EQ(params.embedding_entries.size(), 2u);
    // This compares addresses, not characters: the entry must be the very string stored in the
    // map. Changing or erasing a map element can therefore leave the record's entries dangling.
    EXPECT_EQ(params.embedding_entries[1].path, params.embedding_map["good"].c_str());
}

TEST(ContextOptBuilder, RefusedValueGivesNullWithTheKeyInTheLastError) {
    VXContextParams params;
    params.rng_type = "dice";
    // One refused value voids the whole object; the caller gets null and not an object that lacks
    // the key. The raw result needs no Opt, as there is nothing to free.
    EXPECT_EQ(params.to_context_opt(), nullptr);
    EXPECT_NE(std::string(vx_get_last_error()).find("rng_type"), std::string::npos) << vx_get_last_error();

    // A second record, so that the refused rng_type cannot be the cause of this null. Zero threads
    // counts as a given value and is refused, whereas an unset n_threads is simply left out.
    VXContextParams threads;
    threads.n_threads = 0;
    EXPECT_EQ(threads.to_context_opt(), nullptr);
    EXPECT_NE(std::string(vx_get_last_error()).find("n_threads"), std::string::npos) << vx_get_last_error();
}

// ---- image and detailing ------------------------------------------------------------------

TEST(ImageOptBuilder, DefaultRecordSetsOnlyTheAlwaysSetKeys) {
    VXGenerationParams params;
    Opt opt(params.to_image_opt());
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    EXPECT_EQ(opt->purpose, vx::api::Operation::ImageGeneration);
    // Lists such as loras, ref_images and photomaker.id_images are passed even when empty, while
    // single images, sizes and sampling values appear only once they are set.
    const std::set<std::string> expected = {
        "prompt",           "negative_prompt",      "ref_image_args",
        "hires.model_path", "loras",                "ref_images",
        "photomaker.id_images", "photomaker.id_embed_path", "pulid.id_embedding_path",
        "image_preprocess.rules",
    };
    EXPECT_EQ(keys_of(opt.get()), expected);
}

TEST(ImageOptBuilder, SetFieldsAndMedia) {
    VXGenerationParams params;
    params.prompt                        = "a cat";
    // Needs 41 bits, so any narrowing to 32 bits on the way to the object would show.
    params.seed                          = int64_t(1) << 40;
    params.width                         = 640;
    params.batch_count                   = 2;
    params.circular                      = true;
    params.circular_x                    = false; // the both-axes switch wins
    // Written with b before a on purpose: the entries must come out sorted by path.
    params.loras                         = {{"/l/b.safetensors", 0.5f}, {"/l/a.safetensors", 1.0f}};
    params.high_noise_loras              = {{"/l/h.safetensors", 0.25f}};
    // The first text is the label and the second the name; only hires_upscaler_name reaches the
    // "hires.upscaler" key.
    params.hires_upscaler                = "Latent (bicubic)";
    params.hires_upscaler_name           = "latent_bicubic";
    // A list that is given but empty differs from one not given: the key must be present and hold
    // no values.
    params.hires_custom_sigmas           = std::vector<float>{};
    params.sample_params.sample_steps    = 12;
    params.sample_params.scheduler       = "karras";
    params.sample_params.txt_cfg         = 4.5f;
    params.skip_layers                   = std::vector<int32_t>{7, 8, 9};
    params.custom_sigmas                 = std::vector<float>{1.0f, 0.5f, 0.0f};
    params.extra_sample_args             = "apg_eta=0.5";
    params.cache.mode                    = "easycache";
    params.cache.reuse_threshold         = 0.25f;
    params.scm_mask                      = "1,0,1";
    params.extra_tiling_args             = "temporal_tile_frames=4";
    params.vae_tiling_params.tile_size_w = 128;
    // The 12 bytes run from 10 to 21, so a first byte of 10 shows that the copy starts at the
    // right place.
    fill_image(params.init_image, 2, 2, 3, 10);
    // One image with three channels and one with four: each reference keeps its own channel count.
    params.ref_images.resize(2);
    fill_image(params.ref_images[0], 1, 1, 3);
    fill_image(params.ref_images[1], 2, 1, 4);

    Opt opt(params.to_image_opt());
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    const vx_opt* o = opt.get();
    EXPECT_EQ(text_of(o, "prompt"), "a cat");
    EXPECT_EQ(value_of<int64_t>(o, "seed"), int64_t(1) << 40);
    EXPECT_EQ(value_of<int64_t>(o, "width"), 640);
    // Setting the width alone must not bring in a height.
    EXPECT_FALSE(has(o, "height"));
    EXPECT_EQ(value_of<int64_t>(o, "batch_count"), 2);
    EXPECT_TRUE(value_of<bool>(o, "circular_x"));
    EXPECT_TRUE(value_of<bool>(o, "circular_y"));
    EXPECT_EQ(text_of(o, "hires.upscaler"), "latent_bicubic");
    EXPECT_TRUE(value_of<std::vector<float>>(o, "hires.sigmas").empty());
    EXPECT_EQ(value_of<int64_t>(o, "sample.steps"), 12);
    EXPECT_EQ(text_of(o, "sample.scheduler"), "karras");
    EXPECT_DOUBLE_EQ(value_of<double>(o, "sample.guidance.txt_cfg"), 4.5);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(value_of<std::vector<int32_t>>(o, "sample.guidance.slg.layers"), (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(value_of<std::vector<float>>(o, "sample.sigmas"), (std::vector<float>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(text_of(o, "sample.args"), "apg_eta=0.5");
    EXPECT_EQ(text_of(o, "cache.mode"), "easycache");
    EXPECT_DOUBLE_EQ(value_of<double>(o, "cache.reuse_threshold"), 0.25);
    EXPECT_EQ(text_of(o, "cache.scm_mask"), "1,0,1");
    EXPECT_EQ(text_of(o, "vae_tiling.extra_tiling_args"), "temporal_tile_frames=4");
    EXPECT_EQ(value_of<int64_t>(o, "vae_tiling.tile_size_w"), 128);
    // Setting some fields of a group leaves the others unset, here in both the sampling and the
    // cache group.
    EXPECT_FALSE(has(o, "sample.eta"));
    EXPECT_FALSE(has(o, "cache.start_percent"));

    // LoRA entries: the main map in path order, then the high-noise map.
    const auto& loras = value_of<vx::api::LoraValues>(o, "loras").entries;
    ASSERT_EQ(loras.size(), 3u);
    EXPECT_STREQ(loras[0].path, "/l/a.safetensors");
    EXPECT_FALSE(loras[0].is_high_noise);
    EXPECT_FLOAT_EQ(loras[1].multiplier, 0.5f);
    EXPECT_STREQ(loras[2].path, "/l/h.safetensors");
    EXPECT_TRUE(loras[2].is_high_noise);

    // Pixels arrive as U8 [channel, width, height] copies of the record's.
    const auto& init = value_of<vx::api::TensorValue>(o, "init_image");
    // Borrowed from the option object, so it stays valid as long as opt lives, whatever happens to
    // the record.
    const vx_tensor_t* t = init.tensor.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vx_tensor_dim(t, 0), 3);
    EXPECT_EQ(vx_tensor_dim(t, 1), 2);
    EXPECT_EQ(vx_tensor_dim(t, 2), 2);
    // 3 channels x 2 x 2 pixels make the 12 bytes compared.
    EXPECT_EQ(std::memcmp(vx_tensor_data(t), params.init_image.data, 12), 0);
    const auto& refs = value_of<vx::api::ImageValues>(o, "ref_images");
    ASSERT_EQ(refs.tensors.size(), 2u);
    EXPECT_EQ(vx_tensor_dim(refs.tensors[1].get(), 0), 4);

    // The object holds its own copies: the record may change afterwards.
    params.init_image.release();
    params.prompt = "changed";
    EXPECT_EQ(text_of(o, "prompt"), "a cat");
    // The record's pixels were released just above, so a tensor that merely pointed at them would
    // no longer be readable here.
    EXPECT_EQ(static_cast<const uint8_t*>(vx_tensor_data(t))[0], 10);
}

TEST(ImageOptBuilder, ReferenceIndexArguments) {
    struct Case {
        std::string args;
        bool increase;
        const char* image;
    };
    // The switch adds "ref_index_mode=increase" after the given text, with a comma only if that
    // text is not empty.
    const Case cases[] = {
        {"", false, ""},
        {"", true, "ref_index_mode=increase"},
        {"max_ref_images=2", true, "max_ref_images=2,ref_index_mode=increase"},
        {"max_ref_images=2", false, "max_ref_images=2"},
    };
    for (const Case& c : cases) {
        VXGenerationParams params;
        params.ref_image_args     = c.args;
        params.increase_ref_index = c.increase;
        Opt image(params.to_image_opt());
        ASSERT_NE(image, nullptr) << vx_get_last_error();
        EXPECT_EQ(text_of(image.get(), "ref_image_args"), c.image);
        EXPECT_EQ(params.ref_image_args, c.args); // the record keeps its own text
        // Built from the same record after the image object. It gets the plain text, which shows
        // both that video ignores the switch and that the first build did not write its addition
        // back.
        Opt video(params.to_video_opt());
        ASSERT_NE(video, nullptr) << vx_get_last_error();
        EXPECT_EQ(text_of(video.get(), "ref_image_args"), c.args);
    }
}

TEST(ImageOptBuilder, DetailerObjectLeavesOutImageOnlyKeys) {
    VXGenerationParams params;
    params.prompt    = "face";
    params.ad_prompt = "detailed face";
    // This and the other image-only values are set so that their absence below proves they were
    // left out, not merely unset.
    params.batch_count = 3;
    params.increase_ref_index = true;
    params.extra_ad_args      = "confidence=0.4";
    // The keys both objects share.
    params.width                      = 512;
    params.seed                       = 7;
    params.strength                   = 0.4f;
    params.clip_skip                  = 2;
    params.circular_y                 = true;
    params.loras                      = {{"/l/a.safetensors", 1.0f}};
    params.sample_params.sample_steps = 10;
    params.cache.mode                 = "easycache";
    params.vae_tiling_params.enabled  = true;
    fill_image(params.init_image, 2, 2, 3);
    fill_image(params.mask_image, 2, 2, 1);
    params.ref_images.resize(1);
    fill_image(params.ref_images[0], 1, 1, 3);
    // The argument true selects the detailer object, which has its own purpose and a smaller set
    // of keys.
    Opt opt(params.to_image_opt(true));
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    const vx_opt* o = opt.get();
    EXPECT_EQ(o->purpose, vx::api::Operation::DetailingRun);
    // The hires, preprocessing and photomaker keys are set in the image object even for an
    // untouched record, so their absence is due to the detailer choice. The negative detailer
    // prompt is missing for another reason: the record does not give one.
    for (const char* key : {"init_image", "mask_image", "ref_images", "ref_image_args", "batch_count",
                            "hires.model_path", "image_preprocess.rules", "photomaker.id_images",
                            "adetail.negative_prompt"}) {
        EXPECT_FALSE(has(o, key)) << key;
    }
    EXPECT_EQ(text_of(o, "prompt"), "face");
    EXPECT_EQ(text_of(o, "adetail.prompt"), "detailed face");
    EXPECT_EQ(text_of(o, "adetail.args"), "confidence=0.4");
    // One key or more from each shared group, so that a group dropped as a whole would be noticed.
    for (const char* key : {"width", "seed", "strength", "clip_skip", "circular_y", "loras", "sample.steps",
                            "cache.mode", "vae_tiling.enabled"}) {
        EXPECT_TRUE(has(o, key)) << key;
    }

    // An empty argument list is still passed.
    VXGenerationParams plain;
    Opt bare(plain.to_image_opt(true));
    ASSERT_NE(bare, nullptr) << vx_get_last_error();
    EXPECT_EQ(text_of(bare.get(), "adetail.args"), "");
    // In contrast to the arguments, a detailer prompt that was not given leaves its key out.
    EXPECT_FALSE(has(bare.get(), "adetail.prompt"));
}

TEST(ImageOptBuilder, RefusedValuesGiveNullWithTheKeyInTheLastError) {
    // key is the option's dotted name, which must appear in the error text; set puts one bad value
    // into an otherwise default record, so nothing else can cause the refusal.
    struct Case {
        const char* key;
        std::function<void(VXGenerationParams&)> set;
    };
    // Covers a count that must not be zero, two names that are not known and a negative size.
    const Case cases[] = {
        {"sample.steps", [](VXGenerationParams& p) { p.sample_params.sample_steps = 0; }},
        {"sample.method", [](VXGenerationParams& p) { p.sample_params.sample_method = "euler_z"; }},
        {"cache.mode", [](VXGenerationParams& p) { p.cache.mode = "bogus"; }},
        {"width", [](VXGenerationParams& p) { p.width = -4; }},
    };
    for (const Case& c : cases) {
        VXGenerationParams params;
        c.set(params);
        EXPECT_EQ(params.to_image_opt(), nullptr) << c.key;
        EXPECT_NE(std::string(vx_get_last_error()).find(c.key), std::string::npos) << vx_get_last_error();
    }
}

// ---- video --------------------------------------------------------------------------------

TEST(VideoOptBuilder, MediaAndTheHighNoisePass) {
    VXGenerationParams params;
    params.prompt        = "a river";
    params.video_frames  = 9;
    params.vace_strength = 0.5f;
    // Scheduler and flow shift have no high-noise key here; they end up under "sample.". The
    // scheduler comes from this group because sample_params gives none, while steps and method
    // stay under "high_noise_sample.".
    params.high_noise_sample_params.scheduler        = "simple";
    params.high_noise_sample_params.flow_shift       = 3.0f;
    params.high_noise_sample_params.sample_steps     = 4;
    params.high_noise_sample_params.sample_method    = "euler";
    // Given but empty, so the key must arrive with an empty list.
    params.high_noise_skip_layers                    = std::vector<int32_t>{};
    params.sample_params.flow_shift                  = 5.0f; // replaces the high-noise one
    params.high_noise_extra_sample_args              = "slg_uncond=true";
    fill_image(params.end_image, 2, 2, 3);
    params.control_frames.resize(3);
    for (auto& frame : params.control_frames) fill_image(frame, 2, 2, 3);
    params.ref_videos.resize(2);
    params.ref_videos[0].resize(2);
    for (auto& frame : params.ref_videos[0]) fill_image(frame, 2, 2, 3);
    // The second video has another frame size than the first; sizes need not agree between
    // reference videos.
    params.ref_videos[1].resize(1);
    fill_image(params.ref_videos[1][0], 4, 2, 3);
    // Sounds are matched to videos by position, so a list shorter than the videos leaves the later
    // ones silent.
    params.ref_video_audios.push_back(make_sound(16000, 1, 8)); // only the first video has sound
    params.ref_audios.push_back(make_sound(22050, 2, 5));

    Opt opt(params.to_video_opt());
    ASSERT_NE(opt, nullptr) << vx_get_last_error();
    const vx_opt* o = opt.get();
    EXPECT_EQ(o->purpose, vx::api::Operation::VideoGeneration);
    EXPECT_EQ(value_of<int64_t>(o, "video_frames"), 9);
    EXPECT_EQ(text_of(o, "sample.scheduler"), "simple");
    // Both groups gave a flow shift, 3 and 5; the one from sample_params is used.
    EXPECT_DOUBLE_EQ(value_of<double>(o, "sample.flow_shift"), 5.0);
    EXPECT_EQ(value_of<int64_t>(o, "high_noise_sample.steps"), 4);
    EXPECT_EQ(text_of(o, "high_noise_sample.method"), "euler");
    EXPECT_EQ(text_of(o, "high_noise_sample.args"), "slg_uncond=true");
    EXPECT_TRUE(value_of<std::vector<int32_t>>(o, "high_noise_sample.guidance.slg.layers").empty());
    // The four high-noise steps must not leak into the main pass, whose step count was not given.
    EXPECT_FALSE(has(o, "sample.steps"));
    EXPECT_TRUE(has(o, "end_image"));
    EXPECT_FALSE(has(o, "init_image"));

    const auto& control = value_of<vx::api::TensorValue>(o, "control_frames");
    // The three frames are packed into one tensor with the frame count as its last dimension,
    // which is why they must all have the same size.
    EXPECT_EQ(vx_tensor_dim(control.tensor.get(), 3), 3);

    const auto& videos = value_of<vx::api::VideoValues>(o, "ref_videos").videos;
    ASSERT_EQ(videos.size(), 2u);
    // to_video_opt() leaves these views in the record, one for each reference video, so they can
    // be read after the build.
    ASSERT_EQ(params.ref_video_views.size(), 2u);
    // The test sets no frame rate, so 24 is the default.
    EXPECT_EQ(params.ref_video_views[0].fps, 24);
    EXPECT_EQ(params.ref_video_views[0].frame_count, 2);
    EXPECT_EQ(params.ref_video_views[0].audio.frame_count, 8u);
    // A null sample pointer marks a video without sound.
    EXPECT_EQ(params.ref_video_views[1].audio.samples, nullptr);

    const auto& audios = value_of<vx::api::AudioValues>(o, "ref_audios");
    ASSERT_EQ(audios.tensors.size(), 1u);
    // Channels come first and sample frames second: 2 x 5 for the stereo sound above.
    EXPECT_EQ(vx_tensor_dim(audios.tensors[0].get(), 0), 2);
    EXPECT_EQ(vx_tensor_dim(audios.tensors[0].get(), 1), 5);
}

TEST(VideoOptBuilder, ControlFramesOfDifferentSizesFail) {
    // Mismatched frames are reported through the log, so the reason is read from the captured
    // messages and not from vx_get_last_error().
    FrontendLogCapture capture;
    VXGenerationParams params;
    params.control_frames.resize(2);
    fill_image(params.control_frames[0], 2, 2, 3);
    // One pixel wider than the first frame, with the same height and channels, so the width alone
    // causes the failure.
    fill_image(params.control_frames[1], 3, 2, 3);
    EXPECT_EQ(params.to_video_opt(), nullptr);
    const auto messages = capture.messages();
    // Fatal because back() on an empty list is undefined. Only the last message is compared, so
    // earlier ones are allowed.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "video frames must have matching dimensions and channels");
}

TEST(VideoOptBuilder, ReferenceVideoWithoutFramesIsRefused) {
    VXGenerationParams params;
    // One video that holds no frames, which is not the same as an empty list of videos: the latter
    // builds without error. The reason is found in the last error under the key's name, not in the
    // log.
    params.ref_videos.resize(1);
    EXPECT_EQ(params.to_video_opt(), nullptr);
    EXPECT_NE(std::string(vx_get_last_error()).find("ref_videos"), std::string::npos) << vx_get_last_error();
}
