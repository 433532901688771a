// The packed audio-video latent, audio-latent lengths, LTX keyframes and
// positions, and the speech-to-video audio window.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tensor/audio_video_packing.h"
#include "families/ltxav/video_latents.h"
#include "families/minimax_h3/video_latents.h"
#include "families/wan/video_latents.h"
#include "pipeline/generation_context.h"
#include "pipeline/video_latent_services.h"
#include "pipeline/video_latents/video_fakes.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// The element count is read before the shape is moved into the tensor, because a moved-from shape
// can no longer be relied on for its dimensions.
vx::Tensor<float> values(const std::string& name, vx::TensorShape shape) {
    const int64_t count = vx::tensor_numel(shape);
    return vx::Tensor<float>(std::move(shape), vx_test::fixture_values(name, count, -1.0, 1.0));
}

} // namespace

TEST(AudioVideoPacking, LtxavRoundTripAddsCeilChannelsAndZeroPads) {
    const vx::Tensor<float> video = values("video", {30, 20, 16, 128, 1});
    const vx::Tensor<float> audio = values("audio", {16, 127, 8, 1});
    const vx::Tensor<float> packed = vx::pack_audio_and_video_latents(video, audio);
    // 16256 audio values over 9600 cells a channel: two extra channels.
    ASSERT_EQ(packed.shape(), (vx::TensorShape{30, 20, 16, 130, 1}));
    // The first dimension varies fastest and channels come after the cells, so appending channels
    // leaves the video values at the same flat indices. That is why one running index can compare
    // both tensors.
    for (int64_t i = 0; i < video.numel(); ++i) {
        ASSERT_EQ(packed.values()[i], video.values()[i]) << i;
    }
    // Two extra channels hold 2 x 9600 = 19200 values and the audio fills 16256 of them, so the
    // last 2944 must be zero.
    for (int64_t i = video.numel() + audio.numel(); i < packed.numel(); ++i) {
        ASSERT_EQ(packed.values()[i], 0.0f) << i;
    }
    // The packed shape records neither the audio length nor where the video channels end, so the
    // caller passes both: 127 steps, starting after channel 128.
    const vx::Tensor<float> back = LTXAV::unpack_audio_latent(packed, 127, 128);
    EXPECT_EQ(back.shape(), audio.shape());
    EXPECT_EQ(back.values(), audio.values());

    // A 4-D video latent keeps its rank.
    const vx::Tensor<float> video4 = values("video4", {3, 2, 2, 5});
    // 16 x 1 x 8 = 128 audio values over 3 x 2 x 2 = 12 cells need 10.67 channels, rounded up to
    // 11. The last 4 values are padding.
    const vx::Tensor<float> small  = values("small", {16, 1, 8, 1});
    const vx::Tensor<float> packed4 = vx::pack_audio_and_video_latents(video4, small);
    ASSERT_EQ(packed4.shape(), (vx::TensorShape{3, 2, 2, 5 + 11}));
    EXPECT_EQ(LTXAV::unpack_audio_latent(packed4, 1, 5).values(), small.values());
}

TEST(AudioVideoPacking, MinimaxRoundTripAndRefusals) {
    const vx::Tensor<float> video = values("h3_video", {4, 3, 2, 48, 1});
    // 10 x 2 x 32 = 640 values over 24 cells need 26.67 channels, so 27 are added and 8 values are
    // padding. Here the steps are the first axis and one step takes 64 values, whereas an LTXAV
    // step takes 16 x 8 = 128.
    const vx::Tensor<float> audio = values("h3_audio", {10, 2, 32, 1});
    const vx::Tensor<float> packed = vx::pack_audio_and_video_latents(video, audio);
    ASSERT_EQ(packed.shape(), (vx::TensorShape{4, 3, 2, 48 + 27, 1}));
    const vx::Tensor<float> back = MiniMaxH3::unpack_audio_latent(packed, 10, 48);
    EXPECT_EQ(back.shape(), audio.shape());
    EXPECT_EQ(back.values(), audio.values());

    // Steps the extra channels cannot hold, no extra channels, no steps.
    EXPECT_TRUE(MiniMaxH3::unpack_audio_latent(packed, 11 * 27, 48).empty());
    // 48 + 27 = 75 is the whole channel count, so a video that claims all of it leaves nothing to
    // read audio from.
    EXPECT_TRUE(MiniMaxH3::unpack_audio_latent(packed, 10, 75).empty());
    EXPECT_TRUE(MiniMaxH3::unpack_audio_latent(packed, 0, 48).empty());
    // A negative video channel count is refused as well, and does not become an offset before the
    // start of the data.
    EXPECT_TRUE(MiniMaxH3::unpack_audio_latent(packed, 10, -1).empty());
    // 27 extra channels of 24 cells hold 648 values: five LTXAV steps, not six.
    EXPECT_EQ(LTXAV::unpack_audio_latent(packed, 5, 48).shape(), (vx::TensorShape{16, 5, 8, 1}));
    // Five steps take 5 x 128 = 640 of the 648 values, while six would need 768.
    EXPECT_TRUE(LTXAV::unpack_audio_latent(packed, 6, 48).empty());
    EXPECT_TRUE(LTXAV::unpack_audio_latent({}, 1, 0).empty());

    // Without audio the video latent comes back as it was.
    const vx::Tensor<float> same = vx::pack_audio_and_video_latents(video, {});
    EXPECT_EQ(same.shape(), video.shape());
    EXPECT_EQ(same.values(), video.values());
}

TEST(AudioVideoPacking, DenoiseMaskBroadcastsAndAppendsOnes) {
    const vx::Tensor<float> latent = values("latent", {3, 2, 4, 128, 1});
    const vx::Tensor<float> audio({16, 3, 8, 1}); // 384 values over 24 cells: 16 channels
    const vx::Tensor<float> mask = values("mask", {3, 2, 4, 1, 1});
    // The single mask channel is repeated over the 128 video channels, then 16 channels of ones
    // are added for the audio. The result has the same 144 channels as the packed latent, so the
    // two line up value for value.
    const vx::Tensor<float> packed = vx::pack_audio_and_video_denoise_mask(mask, latent, audio);
    ASSERT_EQ(packed.shape(), (vx::TensorShape{3, 2, 4, 144, 1}));
    for (int64_t c = 0; c < 144; ++c) {
        for (int64_t i = 0; i < 24; ++i) {
            // Each channel is a run of 24 cells, so channel c starts at c x 24. The audio channels
            // stay at 1 whatever the video mask holds.
            ASSERT_EQ(packed.values()[c * 24 + i], c < 128 ? mask.values()[i] : 1.0f) << c << " " << i;
        }
    }
    // Already packed: unchanged.
    EXPECT_EQ(vx::pack_audio_and_video_denoise_mask(packed, latent, audio).values(), packed.values());

    // A mask with every video channel keeps them, ones follow.
    const vx::Tensor<float> small_latent = values("small_latent", {2, 2, 1, 3});
    const vx::Tensor<float> full_mask    = values("full_mask", {2, 2, 1, 3});
    // The same 384 audio values over only 4 cells need 96 channels, so the number of added
    // channels follows the spatial size of the latent.
    const vx::Tensor<float> wide = vx::pack_audio_and_video_denoise_mask(full_mask, small_latent, audio);
    ASSERT_EQ(wide.shape(), (vx::TensorShape{2, 2, 1, 3 + 96}));
    // The first 2 x 2 x 3 = 12 values are the mask's own channels, which are not overwritten by a
    // broadcast of the first one.
    for (int64_t i = 0; i < wide.numel(); ++i) {
        ASSERT_EQ(wide.values()[i], i < 12 ? full_mask.values()[i] : 1.0f) << i;
    }
    EXPECT_TRUE(vx::pack_audio_and_video_denoise_mask({}, latent, audio).empty());
    // Without audio the mask keeps its single channel: 24 values come back, not 24 x 128.
    EXPECT_EQ(vx::pack_audio_and_video_denoise_mask(mask, latent, {}).values(), mask.values());
}

TEST(AudioLatentLengths, LtxavStepsAndResizing) {
    struct Case {
        int32_t frames, fps, steps;
    };
    // ceil(frames / fps x 25)
    for (const Case& c : {Case{121, 24, 127}, Case{1, 24, 2}, Case{24, 24, 25}, Case{49, 24, 52}, Case{97, 25, 97},
                          Case{81, 16, 127}}) {
        // 121 frames at 24 fps give 126.04, so 127 steps. The exact cases matter too: 24 at 24 fps
        // must give 25 and 97 at 25 fps must give 97, so rounding error must not push the ceiling
        // one step higher.
        EXPECT_EQ(LTXAV::num_audio_latents(c.frames, c.fps), c.steps) << c.frames << "@" << c.fps;
    }

    const vx::Tensor<float> audio = values("resize", {16, 127, 8, 1});
    // Reads value v of step s in channel c, with steps nested inside channels. The step count
    // comes from the tensor itself, so the same coordinates work for tensors of different lengths:
    // v=3, s=2, c=1 is index 2067 with 127 steps and 2115 with 130.
    auto at = [](const vx::Tensor<float>& t, int64_t v, int64_t s, int64_t c) {
        return t.values()[(c * t.shape()[1] + s) * 16 + v];
    };
    // Since each channel holds its own run of steps, a longer latent needs 3 zero steps at the end
    // of every channel. Adding zeros at the end of the flat data would shift all channels after
    // the first.
    const vx::Tensor<float> longer = LTXAV::resize_audio_latent(audio, 130);
    ASSERT_EQ(longer.shape(), (vx::TensorShape{16, 130, 8, 1}));
    const vx::Tensor<float> shorter = LTXAV::resize_audio_latent(audio, 100);
    ASSERT_EQ(shorter.shape(), (vx::TensorShape{16, 100, 8, 1}));
    for (int64_t c = 0; c < 8; ++c) {
        for (int64_t s = 0; s < 130; ++s) {
            for (int64_t v = 0; v < 16; ++v) {
                ASSERT_EQ(at(longer, v, s, c), s < 127 ? at(audio, v, s, c) : 0.0f);
                if (s < 100) {
                    ASSERT_EQ(at(shorter, v, s, c), at(audio, v, s, c));
                }
            }
        }
    }
    EXPECT_TRUE(LTXAV::resize_audio_latent(audio, 0).empty());
    // An empty source is not a failure when a length is asked for: it gives silence-shaped zeros,
    // 16 x 3 x 8 = 384 of them, while a length of zero gives an empty tensor.
    const vx::Tensor<float> from_nothing = LTXAV::resize_audio_latent({}, 3);
    EXPECT_EQ(from_nothing.shape(), (vx::TensorShape{16, 3, 8, 1}));
    EXPECT_EQ(from_nothing.values(), std::vector<float>(384, 0.0f));
    // A 3-D source reads as [16, n, 8].
    EXPECT_EQ(LTXAV::resize_audio_latent(audio.reshape({16, 127, 8}), 127).values(), audio.values());
}

TEST(LtxPositions, GeneratedFramesThenKeyframeRowByRow) {
    // 2 x 3 latent cells, 3 generated latent frames and one keyframe latent
    // frame at pixel frame 120, 24 fps, 32 pixels a cell.
    const vx::Tensor<float> pos = LTXAV::build_video_positions(2, 3, 3, 1, 120, 24, 32);
    ASSERT_EQ(pos.shape(), (vx::TensorShape{2, 3, 24, 1}));
    // Start and end of each latent frame in seconds. The first covers one pixel frame and later
    // generated ones cover eight, giving pixel frames 0-1, 1-9 and 9-17. The keyframe covers one
    // pixel frame from its own position, so 120 / 24 = 5 s to 121 / 24 s.
    const float times[4][2] = {{0.0f, 1.0f / 24}, {1.0f / 24, 9.0f / 24}, {9.0f / 24, 17.0f / 24},
                               {5.0f, 121.0f / 24}};
    for (int64_t frame = 0; frame < 4; ++frame) {
        for (int64_t r = 0; r < 3; ++r) {
            for (int64_t q = 0; q < 2; ++q) {
                // Each cell has six numbers: time start and end, row start and end, column start
                // and end. Columns vary fastest, then rows, then frames, so frame 1, row 2, column
                // 1 begins at ((1 x 3 + 2) x 2 + 1) x 6 = 66.
                const float* p = pos.values().data() + ((frame * 3 + r) * 2 + q) * 6;
                EXPECT_FLOAT_EQ(p[0], times[frame][0]) << frame;
                EXPECT_FLOAT_EQ(p[1], times[frame][1]) << frame;
                EXPECT_EQ(p[2], 32.0f * r);
                EXPECT_EQ(p[3], 32.0f * (r + 1));
                EXPECT_EQ(p[4], 32.0f * q);
                EXPECT_EQ(p[5], 32.0f * (q + 1));
            }
        }
    }
    EXPECT_NEAR(pos.values()[23 * 6 + 1], 5.0417f, 1e-4f);

    // Two keyframe latent frames: the second starts 8 pixel frames later.
    const vx::Tensor<float> two = LTXAV::build_video_positions(1, 1, 1, 2, 40, 8, 1);
    EXPECT_EQ(two.values(), (std::vector<float>{0.0f, 0.125f, 0, 1, 0, 1, 5.0f, 5.125f, 0, 1, 0, 1, 6.0f, 6.125f,
                                                0, 1, 0, 1}));
}

TEST(LtxKeyframes, ConditionReplacesFramesAndSetsMask) {
    vx::Tensor<float> latent         = values("kf_latent", {4, 3, 5, 2, 1});
    // The call below writes into the latent in place, so a copy is kept to compare the frames it
    // must not touch.
    const vx::Tensor<float> original = latent;
    vx::Tensor<float> mask           = vx::Tensor<float>::full({4, 3, 5, 1, 1}, 1.0f);
    const vx::Tensor<float> cond     = values("kf_cond", {4, 3, 2, 2, 1});
    // The last argument is the mask value itself and not a strength: 0.25 is stored as 0.25.
    ASSERT_TRUE(LTXAV::apply_condition_by_latent_index(&latent, &mask, cond, 2, "end", 0.25f));
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t t = 0; t < 5; ++t) {
            for (int64_t i = 0; i < 12; ++i) {
                // A latent channel holds 5 frames of 12 cells, but a condition channel holds only
                // 2, so the two sides use different strides. Latent frame 3 of channel 1 is at (5
                // + 3) x 12 = 96 and takes its values from (2 + 1) x 12 = 36 in the condition.
                const int64_t at = (c * 5 + t) * 12 + i;
                const bool written = t == 2 || t == 3;
                ASSERT_EQ(latent.values()[at], written ? cond.values()[(c * 2 + t - 2) * 12 + i] : original.values()[at]);
                ASSERT_EQ(mask.values()[t * 12 + i], written ? 0.25f : 1.0f);
            }
        }
    }

    struct Refusal {
        vx::Tensor<float> condition;
        int64_t start;
        const char* message;
    };
    // The first three differ in channel count, differ in width, or are empty. The last two have a
    // valid shape but a bad range: 4 + 2 = 6 runs past the 5 latent frames, and -1 starts before
    // them.
    const Refusal refusals[] = {
        {values("wide", {4, 3, 1, 3, 1}), 0, "invalid LTXAV end condition latent shape"},
        {values("narrow", {2, 3, 1, 2, 1}), 0, "invalid LTXAV end condition latent shape"},
        {{}, 0, "invalid LTXAV end condition latent shape"},
        {values("late", {4, 3, 2, 2, 1}), 4, "invalid LTXAV end image latent range: start=4, length=2, latent_frames=5"},
        {values("early", {4, 3, 1, 2, 1}), -1, "invalid LTXAV end image latent range: start=-1"},
    };
    for (const Refusal& r : refusals) {
        vx_test::LogCapture log;
        // Each refusal gets fresh copies, so the check that the latent is unchanged does not
        // depend on the cases before it.
        vx::Tensor<float> l = original, m = vx::Tensor<float>::full({4, 3, 5, 1, 1}, 1.0f);
        EXPECT_FALSE(LTXAV::apply_condition_by_latent_index(&l, &m, r.condition, r.start, "end", 0.5f));
        EXPECT_EQ(log.count(r.message), 1u) << r.message;
        EXPECT_EQ(l.values(), original.values());
    }
    // Nothing to write into: false without a message.
    vx_test::LogCapture log;
    vx::Tensor<float> empty;
    EXPECT_FALSE(LTXAV::apply_condition_by_latent_index(&empty, &mask, cond, 0, "end", 0.5f));
    EXPECT_FALSE(LTXAV::apply_condition_by_latent_index(&latent, nullptr, cond, 0, "end", 0.5f));
    EXPECT_TRUE(log.lines().empty());
}

TEST(LtxKeyframes, ImageEncodesAsOneFrameWithClampedStrength) {
    video_test::Context setup(VERSION_LTXAV);
    vx::pipeline::GenerationContext generation(setup.engine);
    vx::pipeline::EngineVideoServices services(generation);
    const int64_t C               = EngineInternals::runners(setup.engine).get_latent_channel();
    const vx::Tensor<float> image = video_test::flat_image(64, 96, 3, 0.2f);

    const vx::Tensor<float> encoded = LTXAV::encode_condition_image(&services, image, "init");
    // The encoder receives the still image as a video of one frame, with a frame axis of 1 before
    // the colour channels. The latent is 32 times smaller each way: 64 x 96 becomes 2 x 3.
    ASSERT_EQ(setup.vae->encoded.back(), (vx::TensorShape{64, 96, 1, 3, 1}));
    ASSERT_EQ(encoded.shape(), (vx::TensorShape{2, 3, 1, C, 1}));

    struct Case {
        float strength, mask;
    };
    // The mask is 1 minus the strength after the strength is clamped to 0..1: 0.75 gives 0.25, -1
    // counts as 0 and gives 1, and 2 counts as 1 and gives 0.
    for (const Case& c : {Case{0.75f, 0.25f}, Case{-1.0f, 1.0f}, Case{2.0f, 0.0f}}) {
        // 17 pixel frames make 3 latent frames, one for the first and one for each further eight.
        vx::Tensor<float> latent = EngineInternals::runners(setup.engine).generate_init_latent(64, 96, 17, true);
        ASSERT_EQ(latent.shape(), (vx::TensorShape{2, 3, 3, C, 1}));
        vx::Tensor<float> mask = vx::Tensor<float>::full({2, 3, 3, 1, 1}, 1.0f);
        ASSERT_TRUE(LTXAV::apply_condition_image_by_latent_index(&services, image, &latent, &mask, c.strength));
        for (int64_t k = 0; k < C; ++k) {
            for (int64_t t = 0; t < 3; ++t) {
                for (int64_t i = 0; i < 6; ++i) {
                    // Only latent frame 0 takes the image and the others keep their initial zeros.
                    // The expected colour cycles through the three image channels, so k = 4 uses
                    // 0.2 + 0.1 = 0.3.
                    const float expected = t == 0 ? video_test::FrameVAE::latent_value(0.2f + 0.1f * (k % 3), k) : 0.0f;
                    ASSERT_NEAR(latent.values()[(k * 3 + t) * 6 + i], expected, 1e-5f);
                    ASSERT_EQ(mask.values()[t * 6 + i], t == 0 ? c.mask : 1.0f);
                }
            }
        }
    }

    vx_test::LogCapture log;
    EXPECT_TRUE(LTXAV::encode_condition_image(nullptr, image, "init").empty());
    EXPECT_TRUE(LTXAV::encode_condition_image(&services, {}, "init").empty());
    EXPECT_TRUE(log.lines().empty());
    // Set to the number of encodes recorded so far, which makes the next encode the failing one.
    // This must therefore come after the successful cases above.
    setup.vae->fail_at = static_cast<int>(setup.vae->encoded.size());
    vx::Tensor<float> latent = EngineInternals::runners(setup.engine).generate_init_latent(64, 96, 17, true);
    vx::Tensor<float> mask   = vx::Tensor<float>::full({2, 3, 3, 1, 1}, 1.0f);
    EXPECT_FALSE(LTXAV::apply_condition_image_by_latent_index(&services, image, &latent, &mask, 0.5f));
    EXPECT_EQ(log.count("failed to encode LTXAV init image"), 1u);
}

TEST(SpeechWindow, VideoFramesTakeRoundedRowsOfTheResampledAudio) {
    // One second of features at 50 rows a second, 2 layers of 3 features:
    // value = row + 100 layer + 1000 feature, linear along rows, so the
    // resampled row k sits exactly at k x 49 / 29.
    const int64_t D = 3, A = 50, L = 2;
    vx::Tensor<float> embedding({D, A, L});
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t a = 0; a < A; ++a) {
            for (int64_t d = 0; d < D; ++d) {
                // Features vary fastest, then rows, then layers. The offsets of 100 and 1000 make
                // a mix-up of layers or features show as a large error.
                embedding.values()[(l * A + a) * D + d] = static_cast<float>(a + 100 * l + 1000 * d);
            }
        }
    }
    WAN::BucketPlan plan;
    const std::vector<float> buckets =
        WAN::build_audio_buckets(embedding.values().data(), L, A, D, 84, &plan, 50, 30, 16);
    EXPECT_EQ(plan.resampled_frames, 30);
    EXPECT_EQ(plan.bucket_frames, 84);
    EXPECT_EQ(plan.audio_fps, 30);
    EXPECT_EQ(plan.video_fps, 16);
    // 84 video frames span 84 x 30 / 16 = 157.5 resampled rows, more than the 30 there are, so
    // trunc(30 / 157.5) + 1 = 1 bucket. The needed row count comes out as the whole number 158.
    EXPECT_EQ(plan.bucket_count, 1);
    EXPECT_EQ(plan.total_frames, 84);
    EXPECT_EQ(plan.audio_frames_needed, 158);
    ASSERT_EQ(buckets.size(), size_t(84 * L * D));

    const vx::Tensor<float> window = WAN::build_s2v_audio_window(embedding, 84);
    ASSERT_EQ(window.shape(), (vx::TensorShape{D, 84, L}));
    // Frames 0..5 read rows 0, 2, 4, 6, 8 (7.5 to even) and 9; frame 16 would read row 30, past the end.
    const int64_t rows[] = {0, 2, 4, 6, 8, 9};
    for (int64_t j = 0; j < 84; ++j) {
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t d = 0; d < D; ++d) {
                const float got = window.values()[(l * 84 + j) * D + d];
                // The buckets are ordered by frame, then layer, while the window is ordered by
                // layer, then frame, so the window swaps these two axes. Frame 1 of layer 1 starts
                // at (1 x 2 + 1) x 3 = 9 in the buckets and at (84 + 1) x 3 = 255 in the window.
                ASSERT_EQ(got, buckets[(j * L + l) * D + d]);
                if (j < 6) {
                    // Resampling keeps both end rows in place, so row 29 of 30 falls on source row
                    // 49. Frame 1 reads resampled row 2, which is source position 98 / 29 = 3.38.
                    ASSERT_NEAR(got, rows[j] * 49.0f / 29.0f + 100 * l + 1000 * d, 1e-3f) << j;
                } else if (j >= 16) {
                    ASSERT_EQ(got, 0.0f) << j;
                }
            }
        }
    }
    // Short buckets: trunc(30 / (30 / 16 x 8)) + 1 = 3 of them, 24 frames.
    const vx::Tensor<float> short_window = WAN::build_s2v_audio_window(embedding, 8);
    // The window is one bucket long, 8 frames, although the bucket data for the same input covers
    // 24.
    EXPECT_EQ(short_window.shape(), (vx::TensorShape{D, 8, L}));
    EXPECT_EQ(WAN::build_audio_buckets(embedding.values().data(), L, A, D, 8, &plan, 50, 30, 16).size(),
              size_t(24 * L * D));
    EXPECT_EQ(plan.bucket_count, 3);
    EXPECT_EQ(plan.total_frames, 24);
    // 24 frames x 30 / 16 is exactly 45 rows, so nothing is rounded here.
    EXPECT_EQ(plan.audio_frames_needed, 45);
}

TEST(SpeechWindow, BadInputIsEmpty) {
    const vx::Tensor<float> embedding = values("speech", {3, 10, 2});
    const float* data = embedding.values().data();
    EXPECT_TRUE(WAN::build_s2v_audio_window(embedding, 0).empty());
    EXPECT_TRUE(WAN::build_s2v_audio_window(vx::Tensor<float>({3, 0, 2}), 8).empty());
    // The reshaped tensor still has all 60 values, but with two dimensions the rows and layers
    // cannot be told apart, so the rank alone causes the refusal.
    EXPECT_TRUE(WAN::build_s2v_audio_window(embedding.reshape({30, 2}), 8).empty());
    // Ten rows at 50 a second resample to 6 rows at 30.
    EXPECT_FALSE(WAN::build_s2v_audio_window(embedding, 8).empty());
    // These calls pass no plan, so refusing the input must not depend on having one to fill in.
    EXPECT_TRUE(WAN::build_audio_buckets(nullptr, 2, 10, 3, 8, nullptr, 50, 30, 16).empty());
    EXPECT_TRUE(WAN::build_audio_buckets(data, 0, 10, 3, 8, nullptr, 50, 30, 16).empty());
    EXPECT_TRUE(WAN::build_audio_buckets(data, 2, 10, 3, 0, nullptr, 50, 30, 16).empty());
    // One row at 50 a second is below one resampled row.
    EXPECT_TRUE(WAN::build_audio_buckets(data, 2, 1, 3, 8, nullptr, 50, 30, 16).empty());
    // The source rate divides the row count when the resampled length is worked out, as in 10 / 50
    // x 30 = 6, so a rate of zero has no valid length and gives an empty result.
    EXPECT_TRUE(WAN::build_audio_buckets(data, 2, 10, 3, 8, nullptr, 0, 30, 16).empty());
}
