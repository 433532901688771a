// The LTX audio-video rotary tables against the numpy float32
// re-implementation of tests/fixtures/ltxav/generate.py (video three-axis
// tables with and without fill and from explicit positions, the video side
// of the cross-attentions, audio and text-connector tables), the time
// coordinates of the first frames, and the inputs they refuse.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/ltxav/ltxav_rope.h"
#include "support/fixture_values.h"

namespace {

using LTXAV::LTXAVConfig;

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltxav/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The head width is an integer division, so heads must divide width: 3840/30 gives 128. A test
// that wants an uneven pair has to change the head count afterwards.
LTXAVConfig video_config(int64_t width, int64_t heads) {
    LTXAVConfig c;
    c.hidden_size         = width;
    c.num_attention_heads = heads;
    c.attention_head_dim  = width / heads;
    return c;
}

// Values lie in 0 to 40 and depend on the name. The shape is [2, 3, tokens], optionally followed
// by a batch extent, with the three axes in the second dimension.
vx::Tensor<float> positions(const std::string& name, const vx::TensorShape& shape) {
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, vx::tensor_numel(shape), 0.0, 40.0));
}

TEST(LTXAVRope, VideoTablesMatchTheReference) {
    struct Case {
        const char* name;
        LTXAVConfig config;
        int64_t W, H, T;
        float fps;
        vx::Tensor<float> positions;
        vx::TensorShape shape;
    };
    // Each axis gets width/6 frequencies, rounded down. For 40 that is 6, so the three axes supply
    // 18 of the 20 pairs and 2 are filled; 3840 and 24 divide evenly and need no fill. Over two
    // heads this makes 10 pairs per head and 8*2 = 16 rows.
    LTXAVConfig fill = video_config(40, 2);
    fill.causal_temporal_positions = false;
    fill.use_middle_positions      = false;
    const Case cases[] = {
        {"video.3840", video_config(3840, 30), 2, 1, 2, 24.0f, {}, {2, 2, 64, 4 * 30}},
        {"video.fill", fill, 2, 2, 2, 25.0f, {}, {2, 2, 10, 8 * 2}},
        {"video.one", video_config(8, 1), 1, 1, 2, 24.0f, {}, {2, 2, 4, 2}},
        {"video.positions", video_config(24, 1), 3, 1, 1, 24.0f, positions("positions.video", {2, 3, 3}),
         {2, 2, 12, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without explicit positions pass the address of an empty tensor, which has to act
        // like a null pointer and select the W, H, T grid.
        const vx::Tensor<float> table = LTXAV::build_video_rope_table(c.config, c.W, c.H, c.T, c.fps, &c.positions);
        EXPECT_EQ(table.shape(), c.shape);
        EXPECT_TRUE(vx_test::near(table.values(), ref(c.name), 1e-6));
    }
    // Below six channels no axis has a frequency: every angle is 0.
    const vx::Tensor<float> flat = LTXAV::build_video_rope_table(video_config(4, 1), 2, 1, 1, 24.0f, nullptr);
    // Width 4 in one head makes 2 pairs for each of 2 tokens, hence four identity matrices. The
    // comparison can be exact because cos 0 and sin 0 have no rounding error.
    EXPECT_EQ(flat.values(), (std::vector<float>{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}));
}

TEST(LTXAVRope, CrossAudioAndConnectorTablesMatchTheReference) {
    LTXAVConfig cross;
    cross.audio_cross_attention_dim = 32;
    cross.audio_num_attention_heads = 2;
    cross.audio_attention_head_dim  = 16;
    cross.audio_max_positions       = {30}; // the larger maximum wins
    cross.use_middle_positions      = false; // the cross table always takes the middle
    // Two tokens match the 2x1x1 grid used with them below. The trailing batch extent of 1 also
    // covers the rank-4 form of the positions.
    const vx::Tensor<float> pos = positions("positions.cross", {2, 3, 2, 1});
    const vx::Tensor<float> grid = LTXAV::build_video_cross_rope_table(cross, 2, 1, 3, 24.0f, nullptr);
    // 16 channels a head give 8 pairs, and 2*1*3 = 6 tokens times 2 heads give 12 rows.
    EXPECT_EQ(grid.shape(), (vx::TensorShape{2, 2, 8, 12}));
    EXPECT_TRUE(vx_test::near(grid.values(), ref("cross.grid"), 1e-6));
    EXPECT_TRUE(vx_test::near(LTXAV::build_video_cross_rope_table(cross, 2, 1, 1, 24.0f, &pos).values(),
                              ref("cross.positions"), 1e-6));

    EXPECT_TRUE(vx_test::near(LTXAV::build_audio_rope_matrix(3, 32, 2, 10000.0f, 20, true), ref("audio.middle"), 1e-6));
    EXPECT_TRUE(vx_test::near(LTXAV::build_audio_rope_matrix(3, 16, 1, 10000.0f, 20, false), ref("audio.start"), 1e-6));
    EXPECT_TRUE(vx_test::near(LTXAV::build_1d_rope_matrix(5, 32, 4), ref("connector.4"), 1e-6));
    EXPECT_TRUE(vx_test::near(LTXAV::build_1d_rope_matrix(5, 32, 1), ref("connector.1"), 1e-6));
}

TEST(LTXAVRope, TimeCoordinatesOfTheFirstFrames) {
    // Two channels in one head, maximum position 1: the single frequency pi/2
    // turns coordinate c into the angle pi/2·(2c - 1).
    const std::vector<float> audio = LTXAV::build_audio_rope_matrix(2, 2, 1, 10000.0f, 1, true);
    ASSERT_EQ(audio.size(), 8u);
    // This inverts the angle formula: entry 0 of a matrix is the cosine and entry 2 the sine, so
    // atan2 recovers the angle. Coordinates between 0 and 1 stay within +-pi/2, where the result
    // is unambiguous; 0.005 corresponds to -0.99*pi/2.
    auto coordinate = [](const float* pair) { return (std::atan2(pair[2], pair[0]) / 1.5707963267948966 + 1.0) / 2.0; };
    EXPECT_NEAR(coordinate(&audio[0]), 0.005, 1e-6); // steps 0 .. 1 of 10 ms
    EXPECT_NEAR(coordinate(&audio[4]), 0.03, 1e-6);  // steps 1 .. 5

    LTXAVConfig c;
    // With causal positions the first latent frame covers a single video frame, 0 to 1/24 s, and
    // its middle is 1/48. The next one covers eight, 1/24 to 9/24, with its middle at 5/24.
    EXPECT_NEAR(LTXAV::video_coordinates(c, 1, 1, 2, 24.0f, nullptr)[0][0], 1.0 / 48, 1e-7);
    EXPECT_NEAR(LTXAV::video_coordinates(c, 1, 1, 2, 24.0f, nullptr)[1][0], (1.0 / 24 + 9.0 / 24) / 2, 1e-6);
    c.causal_temporal_positions = false;
    // Without causal positions the first latent frame also covers eight video frames, 0 to 8/24 s,
    // so its middle moves to 1/6.
    EXPECT_NEAR(LTXAV::video_coordinates(c, 1, 1, 1, 24.0f, nullptr)[0][0], 1.0 / 6, 1e-7);
    const auto spatial = LTXAV::video_coordinates(c, 2, 2, 1, 24.0f, nullptr);
    EXPECT_EQ(spatial[3][1], 48.0f); // row 1, column 1: middles of 32-pixel spans
    EXPECT_EQ(spatial[3][2], 48.0f);
    // Token 1 is row 0, column 1: columns run fastest, and axis 1 is the row, so the value is the
    // middle of the first span, 0 to 32.
    EXPECT_EQ(spatial[1][1], 16.0f);
}

TEST(LTXAVRope, InputsThatDoNotFitThrow) {
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* condition;
    };
    const LTXAVConfig video = video_config(24, 1);
    // The head count is replaced after construction so that 40 channels meet 3 heads, which do not
    // divide them.
    LTXAVConfig odd_heads  = video_config(40, 2);
    odd_heads.num_attention_heads = 3;
    const vx::Tensor<float> three = positions("p", {2, 3, 3});
    const vx::Tensor<float> rank2 = positions("p", {2, 3});
    const vx::Tensor<float> wide  = positions("p", {2, 3, 4, 2});
    // Each input passes the earlier conditions and fails one. The two-batch positions have 4
    // tokens for a grid of 4, so only the batch extent is wrong, and 12 channels divide by 4 heads
    // while their half, 6, does not.
    const Case cases[] = {
        {"video positions of another token count",
         [&] { LTXAV::build_video_rope_table(video, 2, 2, 1, 24.0f, &three); },
         "video_positions_tensor.shape()[2] == video_token_count"},
        {"cross positions of another token count",
         [&] { LTXAV::build_video_cross_rope_table(LTXAVConfig(), 4, 1, 1, 24.0f, &three); },
         "video_positions_tensor.shape()[2] == video_token_count"},
        {"positions of rank 2", [&] { LTXAV::build_video_rope_table(video, 3, 1, 1, 24.0f, &rank2); },
         "positions.dim() == 3 || positions.dim() == 4"},
        {"positions of two batch entries", [&] { LTXAV::build_video_rope_table(video, 4, 1, 1, 24.0f, &wide); },
         "positions.shape()[3] == 1"},
        {"width not in whole heads", [&] { LTXAV::build_video_rope_table(odd_heads, 1, 1, 1, 24.0f, nullptr); },
         "dim % num_heads == 0"},
        {"coordinates over heads that do not divide", [] { LTXAV::build_1d_rope_matrix_from_coords({0.0f}, 30, 4, 1e4f, 1); },
         "dim % num_heads == 0"},
        {"half width not in whole heads", [] { LTXAV::build_1d_rope_matrix(2, 12, 4); }, "inner_half_dim % num_heads == 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Matching the condition text proves that the intended check fired and not another one
        // throwing the same type. A call that returns normally is recorded as a failure, and the
        // loop goes on to the next case.
        try {
            c.build();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.condition), std::string::npos) << e.what();
        }
    }
    // Rows come out token by token, then head by head: 8 channels in 2 heads leave 2 frequencies
    // each, so {1, 2, 3, 4} becomes {1, 2} and {3, 4} before the second token follows.
    EXPECT_EQ(LTXAV::split_frequencies_by_heads({{1, 2, 3, 4}, {5, 6, 7, 8}}, 8, 2),
              (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
}

} // namespace
