// The latents of a video request, family by family, over the frame
// autoencoder: starting latents, masks, conditioning layouts and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "model/te/clip.h"
#include "pipeline/request.h"
#include "pipeline/video_latents.h"
#include "pipeline/video_latents/video_fakes.h"
#include "support/capture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace vp = vx::pipeline;

namespace {

// An 8-bit image of one grey value per channel (value + 20 c).
struct FlatImage {
    // The image record holds a raw pointer into this buffer. Moving a FlatImage hands over the
    // vector's heap storage, so the pointer stays valid; a copied FlatImage would still point at
    // the bytes of its source.
    std::vector<uint8_t> bytes;
    vx::Image image;
    // Channels are interleaved, so byte i belongs to channel i % channels. The cast wraps above
    // 255 while pixel() does not, so three-channel tests need a value of at most 215. A value of
    // 40 gives 40, 60, 80.
    FlatImage(uint32_t width, uint32_t height, uint8_t value, uint32_t channels = 3) {
        bytes.resize(size_t{width} * height * channels);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(value + 20 * (i % channels));
        }
        image = {width, height, channels, bytes.data()};
    }
};

// Pooled value of channel c of a FlatImage.
float pixel(uint8_t value, int64_t c) { return static_cast<float>(value + 20 * c) / 255.0f; }

// The fps default of 16 is what the Wan tests run at; the audio window test depends on it when it
// maps video frames to encoder rows. The LTX and ZoduRuv tests pass 24 explicitly.
vx::VideoConfig video_config(int32_t width, int32_t height, int32_t frames, int32_t fps = 16) {
    vx::VideoConfig config;
    config.width        = width;
    config.height       = height;
    config.video_frames = frames;
    config.fps          = fps;
    config.seed         = 11;
    return config;
}

// Runs the whole preparation in its constructor. The request is built first because the
// preparation works on it through a pointer, and it is kept so that a test can read what was
// changed there. An empty latents optional means the preparation refused.
struct Prepared {
    std::unique_ptr<vp::GenerationRequest> request;
    std::optional<vp::ImageGenerationLatents> latents;
    Prepared(video_test::Context& setup, const vx::VideoConfig& config, const RefImageParams& params = {}) {
        request = std::make_unique<vp::GenerationRequest>(vx::test::generation(setup.engine), &config);
        latents =
            vp::prepare_video_generation_latents(vx::test::generation(&setup.engine), &config, request.get(), params);
    }
};

// Value of a 5-D tensor at (x, y, t, c).
float at(const vx::Tensor<float>& v, int64_t x, int64_t y, int64_t t, int64_t c) {
    // The first axis runs fastest and the fifth is taken to be 1. In a {4, 4, 3, C, 1} tensor, (2,
    // 1, 1, 7) is ((7 x 3 + 1) x 4 + 1) x 4 + 2 = 358. Indices are not checked, so assert the
    // shape before reading.
    const vx::TensorShape& s = v.shape();
    return v.values()[((c * s[2] + t) * s[1] + y) * s[0] + x];
}

} // namespace

TEST(LtxavLatents, AudioLatentIsPackedBehindTheVideo) {
    video_test::Context setup(VERSION_LTXAV);
    const int64_t C = EngineInternals::runners(setup.engine).get_latent_channel();
    // With 32-pixel cells and 8 pixel frames per latent frame, 64 x 96 x 121 becomes 2 x 3 x (120
    // / 8 + 1) = 2 x 3 x 16, that is 96 cells. 16256 / 96 = 169.3 is rounded up, so the last audio
    // channel is only partly filled.
    Prepared p(setup, video_config(64, 96, 121, 24));
    ASSERT_TRUE(p.latents);
    EXPECT_EQ(p.latents->audio_latent.shape(), (vx::TensorShape{16, 127, 8, 1}));
    EXPECT_EQ(p.latents->audio_latent_frames, 127);
    // 2 x 3 cells, 16 latent frames: 16256 audio values take 170 channels.
    EXPECT_EQ(p.latents->init_latent.shape(), (vx::TensorShape{2, 3, 16, C + 170, 1}));
    EXPECT_TRUE(p.latents->denoise_mask.empty());
    EXPECT_TRUE(setup.vae->encoded.empty());
}

TEST(LtxavLatents, StartImageKeepsFrameZeroAndEndImageIsAppendedAsKeyframe) {
    video_test::Context setup(VERSION_LTXAV);
    const int64_t C = EngineInternals::runners(setup.engine).get_latent_channel();
    FlatImage start(64, 96, 40), end(64, 96, 90);
    vx::VideoConfig config = video_config(64, 96, 121, 24);
    config.init_image      = start.image;
    config.end_image       = end.image;
    // Conditioned latent frames get a mask of 1 - strength, here 0.25, while generated frames keep
    // 1.0. A strength other than 1 lets the test tell this from a mask that is simply zero.
    config.strength        = 0.75f;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    const vp::ImageGenerationLatents& l = *p.latents;
    EXPECT_EQ(l.target_latent_frames, 16);
    EXPECT_EQ(l.keyframe_latent_frames, 1);
    // 17 latent frames (16 generated + the end keyframe), 102 cells: 160 audio channels.
    ASSERT_EQ(l.init_latent.shape(), (vx::TensorShape{2, 3, 17, C + 160, 1}));
    ASSERT_EQ(l.denoise_mask.shape(), (vx::TensorShape{2, 3, 17, C + 160, 1}));
    for (int64_t c = 0; c < C; ++c) {
        // FrameVAE builds latent channel c from pixel channel c % 3, adds c and doubles the sum.
        // For c = 4 the start image gives 2 x (60 / 255 + 4) = 8.47, so a swapped channel or a
        // missing scaling shows up at once.
        EXPECT_NEAR(at(l.init_latent, 1, 2, 0, c), video_test::FrameVAE::latent_value(pixel(40, c % 3), c), 1e-4f);
        // Frames between the two images start from zero; frame 5 stands for them here.
        EXPECT_EQ(at(l.init_latent, 1, 2, 5, c), 0.0f);
        EXPECT_NEAR(at(l.init_latent, 0, 1, 16, c), video_test::FrameVAE::latent_value(pixel(90, c % 3), c), 1e-4f);
        EXPECT_EQ(at(l.denoise_mask, 0, 0, 0, c), 0.25f);
        EXPECT_EQ(at(l.denoise_mask, 0, 0, 8, c), 1.0f);
        EXPECT_EQ(at(l.denoise_mask, 0, 0, 16, c), 0.25f);
    }
    // The mask covers the packed audio channels too. They begin at index C and are fully denoised
    // whatever the strength of the images.
    EXPECT_EQ(at(l.denoise_mask, 1, 1, 3, C + 7), 1.0f); // audio part
    // There is one token per cell and latent frame, 6 x 17 = 102, with six numbers each: a start
    // and an end for time, row and column. The appended keyframe must carry its own time, because
    // its place in the tensor (index 16) does not match its place in the clip.
    ASSERT_EQ(l.video_positions.shape(), (vx::TensorShape{2, 3, 6 * 17, 1}));
    // Token 16 x 6 = 96 is the first cell of the keyframe. The end image is pixel frame 120, so
    // its time runs from 120 / 24 = 5 s to 121 / 24 s.
    EXPECT_FLOAT_EQ(l.video_positions.values()[16 * 6 * 6 + 0], 5.0f);
    EXPECT_FLOAT_EQ(l.video_positions.values()[16 * 6 * 6 + 1], 121.0f / 24);
    EXPECT_EQ(l.video_positions.values()[(16 * 6 + 5) * 6 + 5], 64.0f); // last column ends at 2 x 32 pixels

    // One frame: the end image goes to latent frame 0, nothing is appended.
    video_test::Context single(VERSION_LTXAV);
    vx::VideoConfig one = video_config(64, 96, 1, 24);
    one.end_image       = end.image;
    one.strength        = 0.75f;
    Prepared q(single, one);
    ASSERT_TRUE(q.latents);
    // With no appended keyframe the tensor order already gives the positions, so the explicit
    // table stays empty.
    EXPECT_EQ(q.latents->keyframe_latent_frames, 0);
    EXPECT_TRUE(q.latents->video_positions.empty());
    EXPECT_NEAR(at(q.latents->init_latent, 0, 0, 0, 0), video_test::FrameVAE::latent_value(pixel(90, 0), 0), 1e-4f);
    EXPECT_EQ(at(q.latents->denoise_mask, 0, 0, 0, 0), 0.25f);
}

TEST(ZoduruvLatents, AudioStepsAndKeyframes) {
    struct Case {
        int32_t frames, fps, steps;
    };
    // round(frames x 40 / fps), the frame count as the request aligns it (5 +
    // 17 k) and at the family's 24 fps.
    for (const Case& c : {Case{22, 24, 37}, Case{5, 24, 8}, Case{124, 24, 207}, Case{39, 24, 65}}) {
        // A new context per case keeps the recorded encodes and the runner state of one frame
        // count out of the next. By the rounding rule, 22 frames give 36.67 and so 37 steps, 5
        // give 8.33 and so 8, and 39 give exactly 65.
        video_test::Context setup(VERSION_ZODURUV_U3);
        Prepared p(setup, video_config(64, 64, c.frames, c.fps));
        ASSERT_TRUE(p.latents);
        EXPECT_EQ(p.latents->audio_latent_frames, c.steps) << c.frames;
        EXPECT_EQ(p.latents->audio_latent.shape(), (vx::TensorShape{c.steps, 2, 32, 1}));
    }

    video_test::Context setup(VERSION_ZODURUV_U3);
    FlatImage start(64, 64, 30), end(64, 64, 120);
    vx::VideoConfig config = video_config(64, 64, 22, 24);
    config.init_image      = start.image;
    config.end_image       = end.image;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    // Keyframes are listed by 0-based pixel frame, so the end image of a 22-frame clip sits at 21.
    EXPECT_EQ(p.latents->keyframe_indices, (std::vector<int32_t>{0, 21}));
    ASSERT_EQ(p.latents->ref_latents.size(), 2u);
    ASSERT_EQ(p.latents->ref_images.size(), 2u);
    EXPECT_EQ(setup.vae->encoded[0], (vx::TensorShape{64, 64, 1, 3, 1}));
    // Barely noised: within a few thousandths of the encoding.
    EXPECT_NEAR(p.latents->ref_latents[1].values()[0], video_test::FrameVAE::latent_value(pixel(120, 0), 0), 0.01f);
    // Together with the check above this pins both sides: the latent stays within 0.01 of the
    // encoding but must not equal it, so leaving out the noise fails the test.
    EXPECT_NE(p.latents->ref_latents[1].values()[0], video_test::FrameVAE::latent_value(pixel(120, 0), 0));
}

TEST(ZoduruvLatents, ReferenceImagesAndVideosAreSizedAndListed) {
    video_test::Context setup(VERSION_ZODURUV_U3);
    FlatImage tiny(20, 20, 50);
    std::vector<FlatImage> frames;
    for (int i = 0; i < 30; ++i) {
        // Frame i is filled with grey i, so a pixel read back from the encoder input names the
        // source frame it was taken from.
        frames.emplace_back(64, 48, static_cast<uint8_t>(i));
    }
    // The reference video needs its image records side by side, while those in frames lie inside
    // larger objects. The records share the pixels of frames, so frames must outlive the
    // preparation.
    std::vector<vx::Image> frame_records;
    for (const FlatImage& f : frames) {
        frame_records.push_back(f.image);
    }
    vx::ReferenceVideo video;
    video.frames      = frame_records.data();
    video.frame_count = 30;
    video.fps         = 30;
    vx::VideoConfig config  = video_config(64, 64, 121, 24);
    config.ref_images       = &tiny.image;
    config.ref_image_count  = 1;
    config.ref_videos       = &video;
    config.ref_video_count  = 1;
    vx_test::LogCapture log;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    EXPECT_EQ(log.count("ZoduRuv-U3 reference image 1: 20x20 -> 32x32"), 1u);
    // References are encoded in the order images, then videos. An image arrives as a 4-D tensor
    // and a video as a 5-D one with a time axis.
    ASSERT_EQ(setup.vae->encoded.size(), 2u);
    EXPECT_EQ(setup.vae->encoded[0], (vx::TensorShape{32, 32, 3, 1}));
    // 30 frames at 30 fps are 24 at 24 fps, lowered to 22 (22 mod 17 = 5); a
    // 64 x 48 frame is below the target area and keeps its size, rounded.
    EXPECT_EQ(setup.vae->encoded[1], (vx::TensorShape{64, 64, 22, 3, 1}));
    // Output frame 13 reads source frame floor(13 x 30 / 24) = 16.
    EXPECT_NEAR(setup.vae->inputs[1].values()[13 * 64 * 64], pixel(16, 0), 1e-6f);
    const vp::ImageGenerationLatents& l = *p.latents;
    ASSERT_EQ(l.reference_blocks.size(), 2u);
    // Across these tests the block kinds are 0 for an image, 1 for a silent video, 2 for audio and
    // 3 for a video with sound. latent_index and audio_index count separately into the visual and
    // audio latents, and -1 marks a part the block does not have.
    EXPECT_EQ(l.reference_blocks[0].kind, 0);
    EXPECT_EQ(l.reference_blocks[1].kind, 1);
    EXPECT_EQ(l.reference_blocks[1].latent_index, 1);
    EXPECT_EQ(l.reference_blocks[1].audio_index, -1);
    ASSERT_EQ(l.presentation_items.size(), 2u);
    EXPECT_EQ(l.presentation_items[1].kind, 1);
    // The presentation item carries sampled frames rather than the whole clip. The 22 frames last
    // 22 / 24 = 0.92 s, so steps of half a second give two samples, and a third at 1.0 s would lie
    // past the end.
    EXPECT_EQ(l.presentation_items[1].timestamps, (std::vector<float>{0.0f, 0.5f}));
    ASSERT_EQ(l.presentation_items[1].images.size(), 2u);
    EXPECT_EQ(l.presentation_items[1].images[1].shape(), (vx::TensorShape{64, 64, 3, 1}));
}

TEST(ZoduruvLatents, LargeReferencesShrinkToTheirBudgets) {
    // The encoder refuses at once: only the sizing is looked at.
    video_test::Context setup(VERSION_ZODURUV_U3);
    // FrameVAE records the shape before it fails, so encoded[0] can be read although the
    // preparation returns nothing.
    setup.vae->fail_at = 0;
    FlatImage big(4000, 3000, 10);
    vx::VideoConfig config = video_config(64, 64, 121, 24);
    config.ref_images      = &big.image;
    config.ref_image_count = 1;
    RefImageParams params;
    params.ref_image_size = RefImageSizeMode::MAX;
    vx_test::LogCapture log;
    Prepared p(setup, config, params);
    EXPECT_FALSE(p.latents);
    // The short side becomes 2048. The 4:3 width would be 2730.7, and the nearest multiple of 32
    // is 85 x 32 = 2720.
    EXPECT_EQ(setup.vae->encoded[0], (vx::TensorShape{2720, 2048, 3, 1}));
    EXPECT_EQ(log.count("failed to encode ZoduRuv-U3 reference image 1"), 1u);

    video_test::Context hd(VERSION_ZODURUV_U3);
    hd.vae->fail_at = 0;
    FlatImage frame(1920, 1080, 10);
    // The five records share one pixel buffer, as only the size matters here. Five is also the
    // smallest frame count a reference video may have.
    std::vector<vx::Image> frames(5, frame.image);
    vx::ReferenceVideo video;
    video.frames      = frames.data();
    video.frame_count = 5;
    vx::VideoConfig vconfig = video_config(64, 64, 5, 24);
    vconfig.ref_videos      = &video;
    vconfig.ref_video_count = 1;
    Prepared q(hd, vconfig);
    EXPECT_FALSE(q.latents);
    ASSERT_EQ(hd.vae->encoded.size(), 1u);
    // Reference videos have a smaller budget than the image above. Both sides are multiples of 32
    // (42 and 24 cells), so the aspect ratio moves slightly, from 1.78 to 1.75.
    EXPECT_EQ(hd.vae->encoded[0], (vx::TensorShape{1344, 768, 5, 3, 1}));
}

TEST(ZoduruvLatents, Refusals) {
    FlatImage image(64, 64, 30);
    vx::ReferenceVideo short_video;
    short_video.frames      = &image.image;
    // Four frames at 24 fps need no resampling and stay one short of the minimum of five.
    short_video.frame_count = 4;
    short_video.fps         = 24;
    std::vector<float> samples(100, 0.1f);
    vx::Audio audio{16000, 1, 100, samples.data()};
    struct Case {
        const char* message;
        std::function<void(vx::VideoConfig&)> set;
    };
    // Each entry breaks one valid configuration and names the message it must cause. The order of
    // the checks matters: the first case has no audio autoencoder either, so the clash of
    // keyframes and references has to be found before that ends the preparation. A count without
    // an array and a negative count share one message.
    const Case cases[] = {
        {"ZoduRuv-U3 keyframes and Ref2VA references cannot be used together",
         [&](vx::VideoConfig& c) { c.init_image = image.image, c.ref_audios = &audio, c.ref_audio_count = 1; }},
        {"ZoduRuv-U3 control_frames are not implemented",
         [&](vx::VideoConfig& c) { c.control_frames = &image.image, c.control_frame_count = 1; }},
        {"invalid ZoduRuv-U3 Ref2VA input arrays", [&](vx::VideoConfig& c) { c.ref_image_count = 1; }},
        {"invalid ZoduRuv-U3 Ref2VA input arrays",
         [&](vx::VideoConfig& c) { c.ref_images = &image.image, c.ref_image_count = -1; }},
        {"ZoduRuv-U3 reference video 1 needs at least 5 frames at 24 fps",
         [&](vx::VideoConfig& c) { c.ref_videos = &short_video, c.ref_video_count = 1; }},
        {"ZoduRuv-U3 Ref2VA audio requires --audio-vae with encoder weights",
         [&](vx::VideoConfig& c) { c.ref_audios = &audio, c.ref_audio_count = 1; }},
    };
    for (const Case& c : cases) {
        video_test::Context setup(VERSION_ZODURUV_U3);
        vx::VideoConfig config = video_config(64, 64, 22, 24);
        c.set(config);
        vx_test::LogCapture log;
        Prepared p(setup, config);
        EXPECT_FALSE(p.latents) << c.message;
        // A count of exactly one also catches a refusal that is reported again by an outer step.
        EXPECT_EQ(log.count(c.message), 1u) << c.message;
    }
}

TEST(WanLatents, ImageToVideoMasksStartAndEndFrames) {
    video_test::Context setup(VERSION_WAN2_2_I2V, "Wan2.2-I2V-14B", VideoInputs::ImageConcat);
    const int64_t C = EngineInternals::runners(setup.engine).get_latent_channel();
    FlatImage start(32, 32, 40), end(32, 32, 90);
    vx::VideoConfig config = video_config(32, 32, 9);
    config.init_image      = start.image;
    config.end_image       = end.image;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    // The Wan 2.2 variant has no CLIP vision conditioning.
    EXPECT_TRUE(p.latents->clip_vision_output.empty());
    ASSERT_EQ(setup.vae->encoded.size(), 1u);
    ASSERT_EQ(setup.vae->encoded[0], (vx::TensorShape{32, 32, 9, 3, 1}));
    // The encoder sees one full-length pixel video: the start image in frame 0, the end image in
    // frame 8 and mid-grey 0.5 in between. The nine frames become (9 - 1) / 4 + 1 = 3 latent
    // frames.
    const vx::Tensor<float>& video = setup.vae->inputs[0];
    EXPECT_NEAR(at(video, 3, 4, 0, 1), pixel(40, 1), 1e-6f);
    EXPECT_EQ(at(video, 3, 4, 4, 1), 0.5f);
    EXPECT_NEAR(at(video, 3, 4, 8, 2), pixel(90, 2), 1e-6f);

    const vx::Tensor<float>& concat = p.latents->concat_latent;
    ASSERT_EQ(concat.shape(), (vx::TensorShape{4, 4, 3, 4 + C, 1}));
    for (int64_t t = 0; t < 3; ++t) {
        for (int64_t c = 0; c < 4; ++c) {
            // The four mask channels stand for four pixel frames. Latent frame 0 holds pixel frame
            // 0 four times, so all its channels are 1. Latent frame 2 covers pixel frames 5 to 8,
            // and only the last of them, channel 3, is the given end image.
            const float expected = t == 0 || (t == 2 && c == 3) ? 1.0f : 0.0f;
            EXPECT_EQ(at(concat, 1, 2, t, c), expected) << t << " " << c;
        }
    }
    // The encoded video lies behind the four mask channels, so 4 + 5 is latent channel 5. Latent
    // frame 1 reads the grey pixel frame 4, giving 2 x (0.5 + 5) = 11.
    EXPECT_NEAR(at(concat, 0, 0, 1, 4 + 5), video_test::FrameVAE::latent_value(0.5f, 5), 1e-5f);
    EXPECT_EQ(p.latents->init_latent.shape(), (vx::TensorShape{4, 4, 3, C, 1}));
}

TEST(WanLatents, Wan21ConditionsOnZeroClipOutputWithoutImages) {
    for (const VideoInputs inputs : {VideoInputs::ClipImageConcat, VideoInputs::ClipFirstLastFrame}) {
        const char* desc = inputs == VideoInputs::ClipFirstLastFrame ? "Wan2.1-FLF2V-14B" : "Wan2.1-I2V-14B";
        video_test::Context setup(VERSION_WAN2, desc, inputs);
        // The vision model must be present even when no image is given, since the conditioning
        // takes its width from it. It is built from an empty tensor map because no weights are
        // needed here. The bare context below shows the refusal without it.
        EngineInternals::runners(setup.engine).clip_vision =
            std::make_shared<FrozenCLIPVisionEmbedder>(video_test::cpu(), TensorStorageMap{}, nullptr);
        const int64_t hidden = EngineInternals::runners(setup.engine).clip_vision->vision_model.hidden_size;
        Prepared p(setup, video_config(32, 32, 5));
        ASSERT_TRUE(p.latents) << desc;
        // One image takes 257 tokens, 256 patches and a class token; the first-and-last-frame
        // variant reserves room for two images, 2 x 257 = 514.
        const int64_t tokens = inputs == VideoInputs::ClipFirstLastFrame ? 514 : 257;
        EXPECT_EQ(p.latents->clip_vision_output.shape(), (vx::TensorShape{hidden, tokens})) << desc;
        // An all-grey video with a zero mask.
        const vx::Tensor<float>& concat = p.latents->concat_latent;
        // Channels are the slowest axis, so the four mask channels are the first 4 x 4 x 2 x 4 =
        // 128 values of the tensor. Five pixel frames give two latent frames.
        for (int64_t i = 0; i < 4 * 4 * 2 * 4; ++i) {
            ASSERT_EQ(concat.values()[i], 0.0f);
        }
        EXPECT_NEAR(at(concat, 0, 0, 1, 4), video_test::FrameVAE::latent_value(0.5f, 0), 1e-5f);
    }
    video_test::Context bare(VERSION_WAN2, "Wan2.1-I2V-1.3B", VideoInputs::ClipImageConcat);
    vx_test::LogCapture log;
    Prepared p(bare, video_config(32, 32, 5));
    EXPECT_FALSE(p.latents);
    EXPECT_EQ(log.count("failed to compute clip vision output for init image"), 1u);
}

TEST(WanLatents, Ti2vAndLingBotKeepEncodedStartFrames) {
    FlatImage start(64, 64, 40), end(64, 64, 90);
    vx::VideoConfig config = video_config(64, 64, 9);
    config.init_image      = start.image;
    config.end_image       = end.image;

    video_test::Context ti2v(VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", VideoInputs::FirstLatentFrame);
    const int64_t C = EngineInternals::runners(ti2v.engine).get_latent_channel();
    Prepared p(ti2v, config);
    ASSERT_TRUE(p.latents);
    EXPECT_EQ(ti2v.vae->encoded[0], (vx::TensorShape{64, 64, 1, 3, 1}));
    const vp::ImageGenerationLatents& l = *p.latents;
    ASSERT_EQ(l.init_latent.shape(), (vx::TensorShape{4, 4, 3, C, 1}));
    // Here the mask has a single channel shared by the latent channels, unlike the LTX mask, which
    // has as many channels as its latent.
    ASSERT_EQ(l.denoise_mask.shape(), (vx::TensorShape{4, 4, 3, 1, 1}));
    EXPECT_NEAR(at(l.init_latent, 2, 1, 0, 7), video_test::FrameVAE::latent_value(pixel(40, 1), 7), 1e-4f);
    EXPECT_EQ(at(l.init_latent, 2, 1, 1, 7), 0.0f);
    EXPECT_NEAR(at(l.init_latent, 2, 1, 2, 7), video_test::FrameVAE::latent_value(pixel(90, 1), 7), 1e-4f);
    // Zero keeps the encoded frame as it is and one denoises it. The TI2V context holds both ends
    // of the clip, while LingBot below, given the same configuration, holds only the first frame.
    EXPECT_EQ(at(l.denoise_mask, 0, 0, 0, 0), 0.0f);
    EXPECT_EQ(at(l.denoise_mask, 0, 0, 1, 0), 1.0f);
    EXPECT_EQ(at(l.denoise_mask, 0, 0, 2, 0), 0.0f);
    EXPECT_TRUE(l.ref_images.empty());

    video_test::Context lingbot(VERSION_LINGBOT_VIDEO);
    Prepared q(lingbot, config);
    ASSERT_TRUE(q.latents);
    EXPECT_EQ(lingbot.vae->encoded.size(), 1u); // the end image is not used
    EXPECT_EQ(at(q.latents->denoise_mask, 0, 0, 0, 0), 0.0f);
    EXPECT_EQ(at(q.latents->denoise_mask, 0, 0, 2, 0), 1.0f);
    // LingBot also passes the start image on in pixel space, at the full 64 x 64 output size,
    // beside the encoded latent frame.
    ASSERT_EQ(q.latents->ref_images.size(), 1u);
    EXPECT_EQ(q.latents->ref_images[0].shape(), (vx::TensorShape{64, 64, 3, 1}));

    // Without a start image TI2V starts from zeros and needs no mask.
    video_test::Context plain(VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", VideoInputs::FirstLatentFrame);
    Prepared r(plain, video_config(64, 64, 9));
    ASSERT_TRUE(r.latents);
    EXPECT_TRUE(r.latents->denoise_mask.empty());
    EXPECT_TRUE(plain.vae->encoded.empty());
}

TEST(HunyuanVideoLatents, EndImageFillsTheLastFrameAndMask) {
    video_test::Context setup(VERSION_HUNYUAN_VIDEO);
    const int64_t C = EngineInternals::runners(setup.engine).get_latent_channel();
    FlatImage end(64, 64, 90);
    vx::VideoConfig config = video_config(64, 64, 9);
    config.end_image       = end.image;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    const vx::Tensor<float>& concat = p.latents->concat_latent;
    ASSERT_EQ(concat.shape(), (vx::TensorShape{4, 4, 3, C + 1, 1}));
    for (int64_t t = 0; t < 3; ++t) {
        // The mask is one channel behind the C latent channels, the reverse of the Wan layout,
        // where it comes first. Frames without an image are plain zeros in the latents, not an
        // encoded grey.
        EXPECT_EQ(at(concat, 1, 1, t, C), t == 2 ? 1.0f : 0.0f);
        EXPECT_NEAR(at(concat, 1, 1, t, 3), t == 2 ? video_test::FrameVAE::latent_value(pixel(90, 0), 3) : 0.0f, 1e-4f);
    }
    // Without images nothing is conditioned.
    video_test::Context plain(VERSION_HUNYUAN_VIDEO);
    Prepared q(plain, video_config(64, 64, 9));
    ASSERT_TRUE(q.latents);
    EXPECT_TRUE(q.latents->concat_latent.empty());
}

TEST(WanLatents, VaceReferenceAddsALatentFrameAndMaskChannels) {
    video_test::Context setup(VERSION_WAN2, "Wan2.1-VACE-1.3B", VideoInputs::ControlVideo);
    const int64_t C = EngineInternals::runners(setup.engine).get_latent_channel();
    FlatImage start(32, 32, 40), control0(32, 32, 100), control1(32, 32, 150);
    vx::Image controls[] = {control0.image, control1.image};
    vx::VideoConfig config     = video_config(32, 32, 9);
    config.init_image          = start.image;
    config.control_frames      = controls;
    config.control_frame_count = 2;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    // The preparation lengthens the request itself: the reference takes a latent frame in front,
    // so 3 becomes 4 and the pixel count (4 - 1) x 4 + 1 = 13. The control videos are still
    // encoded at the original 9 frames.
    EXPECT_EQ(p.request->video_frames, 13); // 4 x 3 latent frames + 1
    EXPECT_EQ(p.latents->leading_latent_frames, 1);
    // Encodes: the reference, the inactive (all grey) and the reactive (control) video.
    ASSERT_EQ(setup.vae->encoded.size(), 3u);
    EXPECT_EQ(setup.vae->encoded[1], (vx::TensorShape{32, 32, 9, 3, 1}));
    EXPECT_EQ(at(setup.vae->inputs[1], 5, 5, 0, 0), 0.5f);
    EXPECT_NEAR(at(setup.vae->inputs[2], 5, 5, 0, 0), pixel(100, 0), 1e-6f);
    EXPECT_NEAR(at(setup.vae->inputs[2], 5, 5, 1, 2), pixel(150, 2), 1e-6f);
    // Only two control frames were given for nine, so from frame 2 on the reactive video is filled
    // with grey.
    EXPECT_EQ(at(setup.vae->inputs[2], 5, 5, 2, 2), 0.5f);

    const vx::Tensor<float>& context = p.latents->control_video;
    // The channels are C inactive, C reactive and 64 mask channels. A latent cell is 32 / 4 = 8
    // pixels wide and high, and each of its 8 x 8 mask pixels gets a channel of its own.
    ASSERT_EQ(context.shape(), (vx::TensorShape{4, 4, 4, 2 * C + 64, 1}));
    // Frame 0: the reference latent, zeros behind it, a zero mask.
    EXPECT_NEAR(at(context, 1, 1, 0, 2), video_test::FrameVAE::latent_value(pixel(40, 2), 2), 1e-4f);
    EXPECT_EQ(at(context, 1, 1, 0, C + 2), 0.0f);
    EXPECT_EQ(at(context, 1, 1, 0, 2 * C + 10), 0.0f);
    // Then inactive, reactive and the all-ones mask.
    EXPECT_NEAR(at(context, 1, 1, 1, 2), video_test::FrameVAE::latent_value(0.5f, 2), 1e-4f);
    // The leading reference shifts the clip by one, so context frame 1 is the first control frame.
    // Channel C + 3 is reactive channel 3, which pools pixel channel 0: 2 x (100 / 255 + 3) =
    // 6.78.
    EXPECT_NEAR(at(context, 1, 1, 1, C + 3), video_test::FrameVAE::latent_value(pixel(100, 0), 3), 1e-4f);
    EXPECT_EQ(at(context, 1, 1, 3, 2 * C + 63), 1.0f);
}

TEST(WanLatents, SpeechToVideoReferenceAndRefusals) {
    FlatImage start(32, 32, 40), end(32, 32, 90);
    std::vector<float> samples(1600, 0.1f);
    vx::Audio clips[] = {{16000, 1, 1600, samples.data()}, {16000, 1, 1600, samples.data()}};
    {
        video_test::Context setup(VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", VideoInputs::Speech);
        vx::VideoConfig config = video_config(32, 32, 9);
        config.init_image      = start.image;
        config.end_image       = end.image;
        vx_test::LogCapture log;
        Prepared p(setup, config);
        ASSERT_TRUE(p.latents);
        // An end image is only a warning for this family; the preparation goes on and keeps the
        // start image as its one reference latent.
        EXPECT_EQ(log.count("Wan2.2 S2V ignores end_image"), 1u);
        ASSERT_EQ(p.latents->ref_latents.size(), 1u);
        EXPECT_EQ(p.latents->ref_latents[0].shape(),
                  (vx::TensorShape{4, 4, 1, EngineInternals::runners(setup.engine).get_latent_channel()}));
    }
    struct Case {
        int32_t clips;
        const char* message;
    };
    // Neither case has a speech encoder, so the number of tracks has to be checked before the
    // encoder is looked for; otherwise two clips would get the second message.
    for (const Case& c : {Case{2, "Wan2.2 S2V supports a single driving audio track"},
                          Case{1, "S2V audio conditioning requires --audio-encoder (wav2vec2)"}}) {
        video_test::Context setup(VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", VideoInputs::Speech);
        vx::VideoConfig config = video_config(32, 32, 9);
        config.ref_audios      = clips;
        config.ref_audio_count = c.clips;
        vx_test::LogCapture log;
        Prepared p(setup, config);
        EXPECT_FALSE(p.latents);
        EXPECT_EQ(log.count(c.message), 1u) << c.message;
    }
}

TEST(ZoduruvLatents, ReferenceAudioIsResampledToTheAutoencoderRate) {
    video_test::Context setup(VERSION_ZODURUV_U3);
    auto audio_vae           = std::make_shared<video_test::WaveAudioVAE>();
    EngineInternals::runners(setup.engine).audio_vae = audio_vae;
    // 5 stereo samples at 8 kHz: 10 at 16 kHz, padded to 800.
    std::vector<float> stereo = {0.0f, -2.0f, 0.2f, -0.2f, 0.4f, 0.0f, 0.6f, 0.2f, 2.0f, 0.4f};
    vx::Audio clip{8000, 2, 5, stereo.data()};
    std::vector<float> mono_samples = {0.5f, -0.5f};
    vx::Audio mono{16000, 1, 2, mono_samples.data()};
    vx::Audio clips[] = {clip, mono};
    vx::VideoConfig config = video_config(64, 64, 22, 24);
    config.ref_audios      = clips;
    config.ref_audio_count = 2;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    ASSERT_EQ(audio_vae->waves.size(), 2u);
    const vx::Tensor<float>& wave = audio_vae->waves[0];
    ASSERT_EQ(wave.shape(), (vx::TensorShape{800, 1, 2, 1}));
    // Sample i reads source position i / 2, interpolated and clamped to [-1, 1].
    const float left[]  = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 1.0f, 1.0f, 1.0f};
    const float right[] = {-1.0f, -1.0f, -0.2f, -0.1f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.4f};
    for (int64_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(wave.values()[i], left[i], 1e-6f) << i;
        // The input is interleaved but the wave is planar, so the right channel starts at offset
        // 800. The checks at 10 and 810 show that the padding is silence and not a repeat of the
        // last sample.
        EXPECT_NEAR(wave.values()[800 + i], right[i], 1e-6f) << i;
    }
    EXPECT_EQ(wave.values()[10], 0.0f);
    EXPECT_EQ(wave.values()[810], 0.0f);
    // A mono clip feeds both channels.
    EXPECT_EQ(audio_vae->waves[1].values()[1], -0.5f);
    EXPECT_EQ(audio_vae->waves[1].values()[801], -0.5f);

    const vp::ImageGenerationLatents& l = *p.latents;
    ASSERT_EQ(l.ref_audio_latents.size(), 2u);
    ASSERT_EQ(l.reference_blocks.size(), 2u);
    EXPECT_EQ(l.reference_blocks[1].kind, 2);
    EXPECT_EQ(l.reference_blocks[1].latent_index, -1);
    EXPECT_EQ(l.reference_blocks[1].audio_index, 1);
    ASSERT_EQ(l.presentation_items.size(), 2u);
    EXPECT_EQ(l.presentation_items[0].kind, 2);
    EXPECT_TRUE(l.presentation_items[0].images.empty());
    // Audio-only references add no visual latents, which is why the block above has a latent_index
    // of -1.
    EXPECT_TRUE(l.ref_latents.empty());

    // A reference video with its own sound: the audio item first, kind 3.
    video_test::Context with_sound(VERSION_ZODURUV_U3);
    EngineInternals::runners(with_sound.engine).audio_vae = std::make_shared<video_test::WaveAudioVAE>();
    FlatImage frame(64, 64, 20);
    std::vector<vx::Image> frames(5, frame.image);
    vx::ReferenceVideo video;
    video.frames            = frames.data();
    video.frame_count       = 5;
    video.audio             = clip;
    vx::VideoConfig vconfig = video_config(64, 64, 22, 24);
    vconfig.ref_videos      = &video;
    vconfig.ref_video_count = 1;
    Prepared q(with_sound, vconfig);
    ASSERT_TRUE(q.latents);
    ASSERT_EQ(q.latents->reference_blocks.size(), 1u);
    EXPECT_EQ(q.latents->reference_blocks[0].kind, 3);
    EXPECT_EQ(q.latents->reference_blocks[0].latent_index, 0);
    EXPECT_EQ(q.latents->reference_blocks[0].audio_index, 0);
    // One video with sound makes a single block but two presentation items, its audio before its
    // frames, so the two lists must not be matched index by index.
    ASSERT_EQ(q.latents->presentation_items.size(), 2u);
    EXPECT_EQ(q.latents->presentation_items[0].kind, 2);
    EXPECT_EQ(q.latents->presentation_items[1].kind, 1);

    // A clip without samples.
    video_test::Context bad(VERSION_ZODURUV_U3);
    EngineInternals::runners(bad.engine).audio_vae = std::make_shared<video_test::WaveAudioVAE>();
    // The pointer is valid and only the sample count is zero, so the refusal has to look at the
    // count. The audio autoencoder is set above so that its absence is not what gets reported.
    vx::Audio silent{16000, 1, 0, mono_samples.data()};
    vx::VideoConfig sconfig = video_config(64, 64, 22, 24);
    sconfig.ref_audios      = &silent;
    sconfig.ref_audio_count = 1;
    vx_test::LogCapture log;
    Prepared r(bad, sconfig);
    EXPECT_FALSE(r.latents);
    EXPECT_EQ(log.count("invalid ZoduRuv-U3 reference audio"), 1u);
}

TEST(WanLatents, SpeechToVideoAudioWindowCoversTheLatentFrames) {
    video_test::Context setup(VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", VideoInputs::Speech);
    auto encoder               = std::make_shared<video_test::RowSpeechEncoder>();
    EngineInternals::runners(setup.engine).audio_encoder = encoder;
    std::vector<float> samples(16000, 0.25f); // one second at 16 kHz: 50 encoder rows
    vx::Audio clip{16000, 1, 16000, samples.data()};
    vx::VideoConfig config = video_config(32, 32, 81);
    config.ref_audios      = &clip;
    config.ref_audio_count = 1;
    Prepared p(setup, config);
    ASSERT_TRUE(p.latents);
    // 81 frames are 21 latent frames: a window of 84 video frames.
    const vx::Tensor<float>& window = p.latents->audio_embeds;
    // The axes are feature, video frame and encoder layer. The window covers whole latent frames,
    // 21 x 4 = 84, and is therefore longer than the 81 requested frames.
    ASSERT_EQ(window.shape(), (vx::TensorShape{3, 84, 2}));
    // Video frame 4 reads resampled row 8 (7.5 to even), at source row 8 x 49 / 29.
    EXPECT_NEAR(window.values()[(1 * 84 + 4) * 3 + 2], 8 * 49.0f / 29 + 100 + 2000, 1e-3f);
    // Frame 16 asks for row 30, one past the last row. The result is zero and not a repeat of row
    // 29, which would be above 2100 here.
    EXPECT_EQ(window.values()[(1 * 84 + 16) * 3 + 2], 0.0f); // past one second of audio
}
