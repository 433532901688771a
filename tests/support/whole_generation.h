// A family's whole generation on its tiny model against a torch reference of
// the same generation (tests/fixtures/whole_generation: how to add a family is
// described in generation_reference.py there). Both sides start from the same
// noise: the context draws it with the CPU generator (rng_type VX_RNG_CPU), whose
// stream is torch's own, from the request's seed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/records/result_records.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/video.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/engine_init.h"
#include "support/tiny_models.h"
#include "support/generation_context.h"

namespace vx_test {

// The tiny model files of one test, written by scripts/make_tiny_models.py
// with `args` on the first call of files(), not when the program starts: each
// test runs as its own process and needs only its own set, while the
// environments of a program all set up in every process. Removed at the
// program's end. Register with add_generation_set.
class GenerationSet : public TinyModelFiles {
public:
    GenerationSet(std::string tag, std::string args) : TinyModelFiles(std::move(tag)), args_(std::move(args)) {}

    void SetUp() override {}

    // The folder of the files; empty when they could not be written
    // (/usr/bin/python3 with numpy).
    const std::string& files() {
        if (!tried_) {
            tried_ = true;
            if (write(args_)) {
                path_ = dir();
            }
        }
        return path_;
    }

private:
    std::string args_;
    std::string path_;
    bool tried_ = false;
};

inline GenerationSet& add_generation_set(const char* tag, const char* args) {
    return *static_cast<GenerationSet*>(::testing::AddGlobalTestEnvironment(new GenerationSet(tag, args)));
}

// The model files of a tiny set: a checkpoint, or a diffusion model with its
// text encoder (a T5 or a language model) and autoencoder; the audio
// autoencoder of the families with sound.
struct ModelFiles {
    std::string model, diffusion, t5, vae, llm, audio_vae;
};

// A context configuration over `files` (which must outlive it) computing with
// the tests' thread count and the CPU generator.
inline vx::ContextConfig tiny_context(const ModelFiles& files) {
    const auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
    vx::ContextConfig context;
    context.model_path           = path(files.model);
    context.diffusion_model_path = path(files.diffusion);
    context.t5xxl_path           = path(files.t5);
    context.vae_path             = path(files.vae);
    context.llm_path             = path(files.llm);
    context.audio_vae_path       = path(files.audio_vae);
    context.n_threads            = kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    return context;
}

// A request of the references: `prompt` against an empty negative prompt,
// 64 x 64, three steps, guidance scale `cfg`; the sampler, scheduler, shift
// and eta left to the model's defaults. Config: vx::ImageConfig or vx::VideoConfig.
template <typename Config>
Config tiny_request(const char* prompt, int64_t seed, float cfg) {
    Config config;
    config.prompt                  = prompt;
    config.negative_prompt         = "";
    config.width                   = 64;
    config.height                  = 64;
    config.seed                    = seed;
    config.sample.steps            = 3;
    config.sample.guidance.txt_cfg = cfg;
    return config;
}

// The records of tests/fixtures/whole_generation/<family>/refs.bin by name.
inline std::map<std::string, std::vector<float>> generation_records(const std::string& family) {
    return read_reference_arrays(
        (std::string(VX_TEST_FIXTURES_DIR) + "/whole_generation/" + family + "/refs.bin").c_str());
}

// The first value of record `name`, 0 when it is missing or empty.
inline double first_record_value(const std::map<std::string, std::vector<float>>& records, const char* name) {
    const auto found = records.find(name);
    return found == records.end() || found->second.empty() ? 0.0 : found->second[0];
}

// The image records of a family's reference.
struct GenerationReference {
    std::vector<float> pixels; // [W, H, frames, C], in [0, 1]
    double tolerance = 0.0;    // bytes

    explicit GenerationReference(const std::string& family) {
        const std::map<std::string, std::vector<float>> all = generation_records(family);
        if (all.count("pixels") != 0) {
            pixels = all.at("pixels");
        }
        tolerance = first_record_value(all, "tolerance");
    }
};

// Every byte of the frames within the reference's tolerance of its value
// times 255; the message names the worst byte, the tolerance and how many
// bytes exceed it. The reference holds [W, H, frames, C] (an image: one frame).
inline ::testing::AssertionResult pixels_near(const vx::Image* frames, size_t count,
                                              const GenerationReference& reference) {
    const size_t w = frames[0].width, h = frames[0].height, c = frames[0].channels;
    if (reference.pixels.size() != w * h * c * count || reference.tolerance <= 0.0) {
        return ::testing::AssertionFailure() << "the reference holds " << reference.pixels.size()
                                             << " pixel values (tolerance " << reference.tolerance << ") for "
                                             << count << " frames of " << w << " x " << h << " x " << c;
    }
    double worst = 0.0, sum = 0.0;
    size_t over = 0, wx = 0, wy = 0, wt = 0, wc = 0;
    for (size_t t = 0; t < count; t++) {
        for (size_t y = 0; y < h; y++) {
            for (size_t x = 0; x < w; x++) {
                for (size_t k = 0; k < c; k++) {
                    const double expected = 255.0 * reference.pixels[((k * count + t) * h + y) * w + x];
                    const double off      = std::fabs(frames[t].data[(y * w + x) * c + k] - expected);
                    sum += off;
                    over += off > reference.tolerance ? 1 : 0;
                    if (off > worst) {
                        worst = off, wx = x, wy = y, wt = t, wc = k;
                    }
                }
            }
        }
    }
    const size_t bytes = w * h * c * count;
    std::ostringstream text;
    text << "worst byte error " << worst << " at (x " << wx << ", y " << wy << ", frame " << wt << ", channel " << wc
         << "), tolerance " << reference.tolerance << ", " << over << " of " << bytes
         << " bytes over it, mean error " << sum / static_cast<double>(bytes);
    if (over != 0) {
        return ::testing::AssertionFailure() << text.str();
    }
    return ::testing::AssertionSuccess() << text.str();
}

// The comparison's line is printed either way (the worst error against the tolerance).
inline void expect_pixels_near(const vx::Image* frames, int32_t count, const std::string& family) {
    const ::testing::AssertionResult near = pixels_near(frames, static_cast<size_t>(count), GenerationReference(family));
    std::printf("%s: %s\n", family.c_str(), near.message());
    EXPECT_TRUE(near);
}

// The sound track of a reference: "sound" [samples, channels] (the channels
// of one sample adjacent) and "sound_tolerance" (absolute, in sample units).
struct SoundReference {
    std::vector<float> samples;
    double tolerance = 0.0;

    explicit SoundReference(const std::string& family) {
        const std::map<std::string, std::vector<float>> all = generation_records(family);
        if (all.count("sound") != 0) {
            samples = all.at("sound");
        }
        tolerance = first_record_value(all, "sound_tolerance");
    }
};

// Every sample of `audio` (at `rate` Hz with `channels` channels) within the
// reference's tolerance; the message names the worst sample, the tolerance,
// how many samples exceed it and the track's peak, printed either way.
inline void expect_sound_near(const vx::Audio* audio, uint32_t rate, uint32_t channels, const std::string& family) {
    ASSERT_NE(audio, nullptr) << "no sound track";
    ASSERT_NE(audio->samples, nullptr);
    EXPECT_EQ(audio->sample_rate, rate);
    ASSERT_EQ(audio->channels, channels);
    const SoundReference reference(family);
    const size_t count = static_cast<size_t>(audio->sample_count) * audio->channels;
    ASSERT_EQ(reference.samples.size(), count) << "samples of the reference against the track's";
    ASSERT_GT(reference.tolerance, 0.0);
    double worst = 0.0, peak = 0.0;
    size_t over = 0, at = 0;
    for (size_t i = 0; i < count; i++) {
        const double off = std::fabs(static_cast<double>(audio->samples[i]) - reference.samples[i]);
        peak             = std::max(peak, std::fabs(static_cast<double>(audio->samples[i])));
        over += off > reference.tolerance ? 1 : 0;
        if (off > worst) {
            worst = off, at = i;
        }
    }
    std::printf("%s sound: worst error %g at sample %zu of channel %zu, tolerance %g, %zu of %zu samples over it, "
                "peak %g\n",
                family.c_str(), worst, at / channels, at % channels, reference.tolerance, over, count, peak);
    EXPECT_EQ(over, 0u);
    EXPECT_GT(peak, 100.0 * reference.tolerance) << "a silent track";
}

// The clip of `config` through the video pipeline, compared with the
// family's reference: `frames` frames and, with `sound_rate` above 0, a stereo
// track at that rate.
inline void expect_video_matches(VeltrixGGML& engine, const vx::VideoConfig& config, int32_t frames,
                                 const std::string& family, uint32_t sound_rate = 0) {
    vx::Image* images = nullptr;
    int32_t count     = 0;
    vx::Audio* audio  = nullptr;
    ASSERT_TRUE(vx::pipeline::generate_video(vx::test::generation(&engine), &config, &images, &count,
                                             sound_rate > 0 ? &audio : nullptr, nullptr, nullptr));
    EXPECT_EQ(count, frames);
    if (count == frames) {
        expect_pixels_near(images, count, family);
    }
    if (sound_rate > 0) {
        expect_sound_near(audio, sound_rate, 2, family);
    }
    vx::free_images(images, count);
    vx::free_audio(audio);
}

// One image of `config` through the image pipeline, compared with the
// family's reference.
inline void expect_generation_matches(VeltrixGGML& engine, const vx::ImageConfig& config, const std::string& family) {
    vx::Image* images = nullptr;
    int32_t count     = 0;
    ASSERT_TRUE(vx::pipeline::generate_image(vx::test::generation(&engine), &config, &images, &count, nullptr));
    ASSERT_EQ(count, 1);
    expect_pixels_near(images, count, family);
    vx::free_images(images, count);
}

// For a reference that holds every stride-th pixel of every stride-th row
// (record "stride", from 0), as a family whose images are large keeps: one
// image of `config`, its samples compared with the reference (the message's
// coordinates count samples).
inline void expect_sampled_generation_matches(VeltrixGGML& engine, const vx::ImageConfig& config,
                                              const std::string& family) {
    const std::map<std::string, std::vector<float>> all = generation_records(family);
    ASSERT_TRUE(all.count("stride") != 0 && all.at("stride").size() == 1 && all.at("stride")[0] >= 1.0f);
    const size_t stride = static_cast<size_t>(all.at("stride")[0]);
    vx::Image* images   = nullptr;
    int32_t count       = 0;
    ASSERT_TRUE(vx::pipeline::generate_image(vx::test::generation(&engine), &config, &images, &count, nullptr));
    ASSERT_EQ(count, 1);
    const vx::Image& image = images[0];
    const size_t w = (image.width + stride - 1) / stride, h = (image.height + stride - 1) / stride;
    std::vector<uint8_t> samples(w * h * image.channels);
    for (size_t y = 0; y < h; y++) {
        for (size_t x = 0; x < w; x++) {
            for (size_t k = 0; k < image.channels; k++) {
                samples[(y * w + x) * image.channels + k] =
                    image.data[((y * stride) * image.width + x * stride) * image.channels + k];
            }
        }
    }
    const vx::Image sampled{static_cast<uint32_t>(w), static_cast<uint32_t>(h), image.channels, samples.data()};
    expect_pixels_near(&sampled, 1, family);
    vx::free_images(images, count);
}

// The `count` images of one generation of `config` (the layers of a layered
// model), compared with the family's reference, which holds them as frames.
inline void expect_generation_images_match(VeltrixGGML& engine, const vx::ImageConfig& config, int32_t count,
                                           const std::string& family) {
    vx::Image* images = nullptr;
    int32_t made      = 0;
    ASSERT_TRUE(vx::pipeline::generate_image(vx::test::generation(&engine), &config, &images, &made, nullptr));
    EXPECT_EQ(made, count);
    if (made == count) {
        expect_pixels_near(images, count, family);
    }
    vx::free_images(images, made);
}

} // namespace vx_test
