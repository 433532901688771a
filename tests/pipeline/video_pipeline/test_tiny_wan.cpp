// Video generation on the tiny Wan sets of scripts/make_tiny_models.py (the
// 2.1 text-to-video, image-to-video, control (VACE) and speech-driven
// transformers, the 2.2 image-to-video and text-and-image-to-video
// transformers, a UMT5 text encoder with its tokenizer description, the 2.1
// autoencoder and the 48-channel 2.2 one, for the 2.1 image model a CLIP
// vision encoder and for the speech model a speech encoder) through the
// public video entry, with the test-only network override giving the small widths the
// files were written with and, for the 2.2 files, the test-only version
// registration saying which model each file is: five 64 x 64 frames, the same
// on a rerun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "model/diffusion/wan/wan.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/version_override.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "veltrix.h"

#include <nlohmann/json.hpp>

namespace tiny_wan_test {

using namespace video_pipeline_test;

const TinySetFiles& kFiles = tiny_set("tiny_wan", "wan clip-vision-h");

// One tiny set and how it is called.
struct VideoSet {
    const char* what;
    const char* model;      // file name in the folder
    const char* vae;
    VXVersion   version;    // registered for the file; VERSION_WAN2: the loader tells the model from the file
    int64_t     in_dim;
    int64_t     out_dim;
    int32_t     named_layers; // the size the model is named after
    const char* name;         // the model name the size table gives
    bool        clip_vision;
    bool        init_image;
    bool        control = false; // one control frame
    bool        speech  = false; // driven by a tone through the speech encoder
};

// The frames' pixels one after the other; empty (after a failure) when the
// generation did not give `frames` RGB frames of 64 x 64. With an init image
// the video starts from a horizontal ramp; the control model follows a
// vertical ramp in its first frame; the speech model is driven by half a
// second of a 220 Hz tone.
// `text` names the text encoder (and its tokenizer) in place of the set's.
std::vector<uint8_t> generate(const VideoSet& set, int frames, const ContextFiles& text = {}) {
    const std::string dir = kFiles.folder;
    ContextFiles files = {{"diffusion_model_path", dir + "/" + set.model}, {"vae_path", dir + "/" + set.vae}};
    if (text.empty()) {
        files.emplace_back("t5xxl_path", dir + "/tiny-umt5.safetensors");
    }
    files.insert(files.end(), text.begin(), text.end());
    if (set.clip_vision) {
        files.emplace_back("clip_vision_path", dir + "/tiny-clip-vision-h.safetensors");
    }
    if (set.speech) {
        files.emplace_back("audio_encoder_path", dir + "/tiny-wav2vec2.safetensors");
    }
    vx_test::LogCapture log;
    const Context ctx = open_context(files, log);
    if (!ctx) {
        return {};
    }
    // The model's name, which selects the pipeline's preparation.
    EXPECT_GE(log.count(set.name), 1u);

    const Opt params = video_options("a red cube turning slowly", frames);
    vx_tensor_t* start = nullptr;
    if (set.init_image) {
        // A horizontal ramp, [channels, width, height].
        std::vector<uint8_t> pixels(3 * 64 * 64);
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels[i] = static_cast<uint8_t>((i / 3) % 64 * 4);
        }
        const int64_t extents[3] = {3, 64, 64};
        start = vx_tensor_create(1, 3, extents, pixels.data(), pixels.size());
        EXPECT_EQ(vx_opt_set_tensor(params.get(), "init_image", start), VX_STATUS_OK);
    }
    vx_tensor_t* control = nullptr;
    if (set.control) {
        // One control frame, a vertical ramp, [channels, width, height, frames].
        std::vector<uint8_t> pixels(3 * 64 * 64);
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels[i] = static_cast<uint8_t>((i / (3 * 64)) * 4);
        }
        const int64_t extents[4] = {3, 64, 64, 1};
        control = vx_tensor_create(1, 4, extents, pixels.data(), pixels.size());
        EXPECT_EQ(vx_opt_set_tensor(params.get(), "control_frames", control), VX_STATUS_OK);
    }
    vx_tensor_t* sound = nullptr;
    if (set.speech) {
        std::vector<float> samples(8000);
        for (size_t i = 0; i < samples.size(); i++) {
            samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 220.0 * i / 16000.0));
        }
        const int64_t extents[2] = {1, static_cast<int64_t>(samples.size())};
        sound = vx_tensor_create(4, 2, extents, samples.data(), samples.size() * sizeof(float));
        const vx_audio_t track{16000, sound};
        EXPECT_EQ(vx_opt_set_audios(params.get(), "ref_audios", &track, 1), VX_STATUS_OK);
    }

    std::vector<uint8_t> out = generate_clip(ctx.get(), params.get(), log, static_cast<size_t>(frames)).pixels;
    if (set.control) {
        EXPECT_EQ(log.count("failed to encode VACE"), 0u);
        EXPECT_GE(log.count("VACE"), 1u);
    }
    if (set.speech) {
        EXPECT_GE(log.count("s2v conditioning prepared"), 1u);
    }
    vx_tensor_free(start);
    vx_tensor_free(control);
    vx_tensor_free(sound);
    return out;
}

TEST(TinyWan, VideosGiveTheSameFramesOnARerun) {
    REQUIRE_TINY_SET(kFiles, "Wan");
    const std::string tokenizer = vx_test::read_file(kFiles.folder + "/tiny-umt5-tokenizer.json");
    const VideoSet sets[] = {
        {"2.1 text to video", "tiny-wan.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2, 16, 16, 30,
         "Wan2.1-T2V-1.3B", false, false},
        {"2.1 image to video", "tiny-wan-i2v.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2, 36, 16, 30,
         "Wan2.1-I2V-1.3B", true, true},
        {"2.2 image to video", "tiny-wan-2-2-i2v.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2_2_I2V, 36,
         16, 40, "Wan2.2-I2V-14B", false, true},
        {"2.2 text and image to video, from text", "tiny-wan-ti2v.safetensors", "tiny-wan-2-2-vae.safetensors",
         VERSION_WAN2_2_TI2V, 48, 48, 30, "Wan2.2-TI2V-5B", false, false},
        {"2.2 text and image to video, from an image", "tiny-wan-ti2v.safetensors", "tiny-wan-2-2-vae.safetensors",
         VERSION_WAN2_2_TI2V, 48, 48, 30, "Wan2.2-TI2V-5B", false, true},
        {"2.1 control", "tiny-wan-vace.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2, 16, 16, 30,
         "Wan2.1-VACE-1.3B", false, false, true, false},
        {"2.2 speech-driven", "tiny-wan-s2v.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2, 16, 16, 40,
         "Wan2.2-S2V-14B", false, false, false, true},
    };
    vx_test::ScopedNetworkOverride speech_encoder{"wav2vec2", {vx_test::tiny_speech_encoder(), ""}};
    std::vector<std::vector<uint8_t>> videos;
    for (const VideoSet& set : sets) {
        SCOPED_TRACE(set.what);
        vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(set.version), ""}};
        WAN::WanConfig widths_in_use = vx_test::tiny_wan_transformer(set.in_dim, set.out_dim);
        if (set.speech) {
            widths_in_use.audio_feature_dim = 64;
        }
        vx_test::ScopedNetworkOverride widths{
            "wan", {WAN::WanNetworkOverride{widths_in_use, set.named_layers}, tokenizer}};
        std::optional<vx_test::ScopedVersionOverride> version;
        if (set.version != VERSION_WAN2) {
            version.emplace(kFiles.folder + "/" + set.model, set.version);
        }
        const std::vector<uint8_t> first = generate(set, 5);
        ASSERT_EQ(first.size(), 5u * 64 * 64 * 3);
        EXPECT_EQ(generate(set, 5), first);
        // Not one flat colour.
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<long>(first.size()));
        videos.push_back(first);
    }
    // The start image reaches the text-and-image model's video (the last two sets).
    EXPECT_NE(videos[3], videos[4]);
}

// The set's tokenizer description in the layout of the published UMT5 one:
// <pad> 0, </s> 1, <s> 2 and <unk> 3 (also added tokens; the lone word marker
// gives its id to <unk>), the words after them, the embedded T5 description's
// normalizer and the newer Metaspace form.
std::string umt5_shaped_description() {
    nlohmann::json doc   = nlohmann::json::parse(vx_test::read_file(kFiles.folder + "/tiny-umt5-tokenizer.json"));
    nlohmann::json& vocab = doc["model"]["vocab"];
    vocab[2]              = {"<s>", 0.0};
    vocab[3]              = {"<unk>", 0.0};
    doc["model"]["unk_id"] = 3;
    doc["normalizer"]      = nlohmann::json::parse(load_t5_tokenizer_json()).at("normalizer");
    doc["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
    doc["added_tokens"]  = nlohmann::json::array();
    for (int id = 0; id < 4; id++) {
        doc["added_tokens"].push_back({{"id", id}, {"content", vocab[id][0]}, {"special", true}, {"normalized", false}});
    }
    return doc.dump();
}

// Where neither the "tokenizer" option nor the text encoder's folder gives a
// UMT5 description and the build carries none (the model hub does not serve
// it to every machine), a Wan model is refused with a message naming the
// option, the file and where it is published. A description of the published
// layout, given by the option or lying beside the encoder file as the model
// repositories lay it out, makes the same frames as when the test hands it
// over.
TEST(TinyWan, TheUmt5DescriptionComesFromTheOptionOrBesideTheEncoder) {
    REQUIRE_TINY_SET(kFiles, "Wan");
    namespace fs = std::filesystem;
    const VideoSet set = {"2.1 text to video", "tiny-wan.safetensors", "tiny-wan-vae.safetensors", VERSION_WAN2,
                          16, 16, 30, "Wan2.1-T2V-1.3B", false, false};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_wan_autoencoder(set.version), ""}};
    const WAN::WanNetworkOverride widths{vx_test::tiny_wan_transformer(set.in_dim, set.out_dim), set.named_layers};
    const std::string description = umt5_shaped_description();
    std::vector<uint8_t> handed;
    {
        vx_test::ScopedNetworkOverride given{"wan", {widths, description}};
        handed = generate(set, 5);
    }
    ASSERT_EQ(handed.size(), 5u * 64 * 64 * 3);

    vx_test::ScopedNetworkOverride no_description{"wan", {widths, ""}};
    const std::string encoder = kFiles.folder + "/tiny-umt5.safetensors";
    const std::string dir     = vx_test::temp_dir();
    const auto write = [&](const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    const auto copy_encoder = [&](const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(encoder, path, fs::copy_options::overwrite_existing);
        return path;
    };
    // Tried in this order: the option, the encoder's folder, a "tokenizer"
    // folder there, a "tokenizer" folder beside the encoder's folder.
    write(dir + "/option/umt5.json", description);
    write(dir + "/flat/tokenizer.json", description);
    write(dir + "/nested/tokenizer/tokenizer.json", description);
    write(dir + "/repo/tokenizer/tokenizer.json", description);
    write(dir + "/wrong/tokenizer.json", "{\"model\": {}}");
    const struct {
        const char* where;
        ContextFiles text;
    } given[] = {
        {"the option", {{"t5xxl_path", encoder}, {"tokenizer", dir + "/option/umt5.json"}}},
        {"the option before the folder",
         {{"t5xxl_path", copy_encoder(dir + "/wrong/umt5.safetensors")}, {"tokenizer", dir + "/option/umt5.json"}}},
        {"the encoder's folder", {{"t5xxl_path", copy_encoder(dir + "/flat/umt5.safetensors")}}},
        {"a tokenizer folder there", {{"t5xxl_path", copy_encoder(dir + "/nested/umt5.safetensors")}}},
        {"a repository's tokenizer folder",
         {{"t5xxl_path", copy_encoder(dir + "/repo/text_encoder/model.safetensors")}}},
    };
    for (const auto& g : given) {
        SCOPED_TRACE(g.where);
        EXPECT_EQ(generate(set, 5, g.text), handed);
    }

    // Refusals: a named file that is not there, by its path; no
    // description at all, by the option and where the file is published.
    const auto refused = [&](ContextFiles text, const std::string& message) {
        vx_test::LogCapture log;
        Opt options(vx_ctx_opt_create(), vx_opt_free);
        text.emplace_back("diffusion_model_path", kFiles.folder + "/" + set.model);
        text.emplace_back("vae_path", kFiles.folder + "/" + set.vae);
        for (const auto& [option, file] : text) {
            ASSERT_EQ(vx_opt_set_string(options.get(), option.c_str(), file.c_str()), VX_STATUS_OK);
        }
        vx_ctx_t* ctx = nullptr;
        EXPECT_NE(vx_ctx_create(options.get(), &ctx), VX_STATUS_OK);
        vx_ctx_free(ctx);
        EXPECT_GE(log.count(message), 1u) << warnings(log);
    };
    refused({{"t5xxl_path", encoder}, {"tokenizer", dir + "/none.json"}},
            "failed to load tokenizer '" + dir + "/none.json': the file cannot be opened");
    if (load_umt5_tokenizer_json().empty()) {
        refused({{"t5xxl_path", encoder}},
                "UMT5 tokenizer: no tokenizer description given or built in: it is the tokenizer.json of google/umt5-xxl, published on "
                "the model hub (https://huggingface.co/google/umt5-xxl); give the file with the \"tokenizer\" option "
                "or put it beside the text encoder file (tokenizer.json or tokenizer/tokenizer.json), or rebuild with "
                "-DVX_UMT5_TOKENIZER_JSON=/path/to/tokenizer.json");
    }
}

} // namespace tiny_wan_test
