// The ZoduRuv-U3 autoencoder's windowed attention: the plan's tables on the
// shapes whose windows are worked out by hand, every sequence row written
// once with consistent indices for random latents on both grids, the graph
// evaluation against dense masked attention (tests/fixtures/minimax_h3_vae/
// generate.py), and spot values of the rotary tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/vae/minimax_h3/minimax_h3_vae_attention.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using MiniMaxH3VAE::SolAttentionPlan;
using VaeAttentionShape = std::vector<int64_t>;

// Checks the attention plan's index tables, the graph built from them and the rotary tables. In a
// block, the query and key tables hold positions local to that block's token list, while the token
// list and output_rows hold rows of the whole sequence. That sequence has the latent tokens frame
// by frame, then five registers for each started chunk of five frames. The graph test binds these
// tables and compares its output with stored arrays, which are read once and kept in a static for
// later calls.
const std::vector<float>& minimax_h3_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minimax_h3_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// (window token count, windows) of each window batch of a block, register batch skipped.
std::vector<std::pair<int64_t, int64_t>> window_batches(const SolAttentionPlan::Block<vx::Tensor<int>>& block) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (size_t i = 1; i < block.batches.size(); ++i) {
        const VaeAttentionShape& s = block.batches[i].output_rows.shape();
        // A table with one dimension counts as a single window.
        out.emplace_back(s[0], s.size() > 1 ? s[1] : 1);
    }
    return out;
}

// Consecutive row numbers: range(5120, 5) gives 5120 to 5124, and a count of 0 gives an empty
// list.
std::vector<int> range(int first, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(first + i);
    }
    return v;
}

} // namespace

TEST(MiniMaxH3SolPlan, WindowTablesOfHandWorkedLatents) {
    using Batches = std::vector<std::pair<int64_t, int64_t>>;
    {
        SCOPED_TRACE("32x32x5 aligned: four windows of 5x16x16 in one batch");
        SolAttentionPlan plan(32, 32, 5, false);
        ASSERT_EQ(plan.blocks().size(), 1u);
        const auto& block = plan.blocks()[0];
        // Five frames of 32 * 32 = 1024 tokens, then the block's five registers.
        EXPECT_EQ(block.tokens.numel(), 5 * 1024 + 5);
        EXPECT_EQ(window_batches(block), (Batches{{1280, 4}}));
        const auto& regs = block.batches[0];
        // Local and whole-sequence numbers agree here because block 0 starts at row 0; in block 1
        // of the seven-frame case they differ.
        EXPECT_EQ(regs.output_rows.values(), range(5120, 5));
        EXPECT_EQ(regs.query_rows.values(), range(5120, 5));
        EXPECT_TRUE(regs.kv_rows.empty());
        // The second window starts at column 16 of row 0, frame 0.
        const auto& win = block.batches[1];
        // Tokens vary fastest in the table, so window 1 begins at entry 1280. Its next latent row
        // begins 16 entries later, at 32 + 16 = 48.
        EXPECT_EQ(win.output_rows.values()[1280], 16);
        EXPECT_EQ(win.output_rows.values()[1280 + 16], 32 + 16);
        EXPECT_TRUE(win.prev_query_rows.empty());
        EXPECT_EQ(win.kv_rows.shape(), (VaeAttentionShape{1285, 4}));
        // The last five keys of window 0, after its own 1280 tokens, are the registers.
        EXPECT_EQ(std::vector<int>(win.kv_rows.values().begin() + 1280, win.kv_rows.values().begin() + 1285),
                  range(5120, 5));
    }
    {
        SCOPED_TRACE("32x32x5 shifted: slabs of frames 0-2 and 3-4, corner, edge and centre windows");
        SolAttentionPlan plan(32, 32, 5, true);
        ASSERT_EQ(plan.blocks().size(), 1u);
        // The shift cuts 32 columns or rows into 8, 16 and 8. For three frames a corner has 8 * 8
        // * 3 = 192 tokens, an edge 8 * 16 * 3 = 384 and the centre 16 * 16 * 3 = 768; for two
        // frames they have 128, 256 and 512.
        EXPECT_EQ(window_batches(plan.blocks()[0]),
                  (Batches{{192, 4}, {384, 4}, {768, 1}, {128, 4}, {256, 4}, {512, 1}}));
        // The first corner window: frames 0-2, rows and columns 0-7.
        const auto& corner = plan.blocks()[0].batches[1].output_rows.values();
        EXPECT_EQ(corner[0], 0);
        // Entry 8 starts the window's second row, one latent width further on; entry 64, after 8 *
        // 8 tokens, starts its second frame.
        EXPECT_EQ(corner[8], 32);
        EXPECT_EQ(corner[64], 1024);
    }
    {
        SCOPED_TRACE("32x32x7 shifted: the slab of frames 3-6 writes into block 1 with frames 3-4 of block 0");
        // Tokens in one 32x32 frame, the unit of the row numbers below.
        const int   t = 1024;
        SolAttentionPlan plan(32, 32, 7, true);
        ASSERT_EQ(plan.blocks().size(), 2u);
        const auto& b1 = plan.blocks()[1];
        EXPECT_EQ(b1.tokens.numel(), 2 * t + 5);
        EXPECT_EQ(b1.tokens.values()[0], 5 * t);
        // Registers follow all seven frames: 7t to 7t + 4 belong to block 0 and the next five to
        // block 1.
        EXPECT_EQ(std::vector<int>(b1.tokens.values().end() - 5, b1.tokens.values().end()), range(7 * t + 5, 5));
        // The same registers by local position, after the block's own two frames.
        EXPECT_EQ(b1.batches[0].query_rows.values(), range(2 * t, 5));
        // Four frames now: 8 * 8 * 4 = 256 in a corner, 512 in an edge and 1024 in the centre.
        EXPECT_EQ(window_batches(b1), (Batches{{256, 4}, {512, 4}, {1024, 1}}));
        const auto& corner = b1.batches[1];
        // Half of the corner's 256 tokens come from each block, 8 * 8 for each of two frames.
        EXPECT_EQ(corner.prev_query_rows.shape(), (VaeAttentionShape{128, 4}));
        EXPECT_EQ(corner.query_rows.shape(), (VaeAttentionShape{128, 4}));
        EXPECT_EQ(corner.prev_query_rows.values()[0], 3 * t);                  // frame 3 in block 0
        EXPECT_EQ(corner.output_rows.values()[128], 5 * t);                    // frame 5 after frames 3-4
        // Local position 0 of block 1 is row 5t of the whole sequence.
        EXPECT_EQ(corner.query_rows.values()[0], 0);
        EXPECT_EQ(corner.prev_kv_rows.values()[128], 5 * t);                  // block 0's registers
        EXPECT_EQ(corner.kv_rows.values()[128], 2 * t);                        // block 1's registers
        // Block 0: its register batch and the slab of frames 0-2 only.
        EXPECT_EQ(window_batches(plan.blocks()[0]), (Batches{{192, 4}, {384, 4}, {768, 1}}));
    }
    {
        SCOPED_TRACE("narrow latents: one window across aligned, [0, 8) and [8, W) shifted");
        EXPECT_EQ(window_batches(SolAttentionPlan(12, 5, 1, false).blocks()[0]), (Batches{{60, 1}}));
        // Twelve columns split into 8 and 4, giving windows of 8 * 5 = 40 and 4 * 5 = 20 tokens,
        // the smaller listed first. Six columns never reach the cut at 8, so the next case keeps
        // one window of 30.
        EXPECT_EQ(window_batches(SolAttentionPlan(12, 5, 1, true).blocks()[0]), (Batches{{20, 1}, {40, 1}}));
        EXPECT_EQ(window_batches(SolAttentionPlan(6, 5, 1, true).blocks()[0]), (Batches{{30, 1}}));
        // Zero frames give no blocks at all, not a block of registers alone.
        EXPECT_TRUE(SolAttentionPlan(8, 8, 0, false).blocks().empty());
    }
}

// Every row written once; every index names the row it is written to, keys
// and values end with the registers of the chunks they read from.
TEST(MiniMaxH3SolPlan, EveryRowWrittenOnceWithConsistentIndices) {
    // The fixed seed draws the same 24 shapes on every run; up to 13 frames means one to three
    // chunks.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 24; ++trial) {
        const int64_t W = 1 + rng() % 40, H = 1 + rng() % 40, T = 1 + rng() % 13;
        for (bool shifted : {false, true}) {
            SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H) + "x" + std::to_string(T) +
                         (shifted ? " shifted" : " aligned"));
            const int64_t    frames = W * H * T;
            // Rounds up, so 5 frames make one chunk and 6 make two. Note that `frames` counts
            // latent tokens, not frames.
            const int64_t    chunks = (T + 4) / 5;
            std::vector<int> written(frames + 5 * chunks, 0);
            SolAttentionPlan plan(W, H, T, shifted);
            ASSERT_EQ(static_cast<int64_t>(plan.blocks().size()), chunks);
            for (int64_t b = 0; b < chunks; ++b) {
                const auto& tokens = plan.blocks()[b].tokens.values();
                // Tokens of the block before its five registers, which makes it the local position
                // of the first register.
                const int   n_b    = static_cast<int>(tokens.size()) - 5;
                for (const auto& batch : plan.blocks()[b].batches) {
                    const VaeAttentionShape&  s    = batch.output_rows.shape();
                    const int64_t L    = s[0];
                    const int64_t nwin = s.size() > 1 ? s[1] : 1;
                    ASSERT_LE(nwin, 4);
                    ASSERT_LE(L, 5 * 16 * 16);
                    // A window's first lp tokens are read from the previous block and the other lq
                    // from this one.
                    const int64_t lp = batch.prev_query_rows.empty() ? 0 : batch.prev_query_rows.shape()[0];
                    const int64_t lq = batch.query_rows.shape()[0];
                    ASSERT_EQ(lp + lq, L);
                    ASSERT_TRUE(b > 0 || lp == 0);
                    for (int64_t k = 0; k < nwin; ++k) {
                        for (int64_t l = 0; l < L; ++l) {
                            const int row = batch.output_rows.values()[k * L + l];
                            ++written[row];
                            // Block 0 has no predecessor; its own list stands in but is not read,
                            // since lp is 0 there.
                            const auto& prev = b > 0 ? plan.blocks()[b - 1].tokens.values() : tokens;
                            // Turns a local position into a whole-sequence row through the token
                            // list of the block it refers to; it must be the row that the result
                            // is written to.
                            const int   from = l < lp ? prev[batch.prev_query_rows.values()[k * lp + l]]
                                                      : tokens[batch.query_rows.values()[k * lq + l - lp]];
                            ASSERT_EQ(from, row);
                        }
                        if (!batch.kv_rows.empty()) {
                            const auto& kv = batch.kv_rows.values();
                            ASSERT_EQ(batch.kv_rows.shape()[0], lq + 5);
                            for (int64_t l = 0; l < lq; ++l) {
                                // Keys repeat the window's queries in the same order, so the
                                // registers start at offset lq.
                                ASSERT_EQ(kv[k * (lq + 5) + l], batch.query_rows.values()[k * lq + l]);
                            }
                            for (int r = 0; r < 5; ++r) {
                                ASSERT_EQ(tokens[kv[k * (lq + 5) + lq + r]], frames + 5 * b + r);
                            }
                        }
                        if (lp > 0) {
                            const auto& prev = plan.blocks()[b - 1].tokens.values();
                            ASSERT_EQ(batch.prev_kv_rows.shape()[0], lp + 5);
                            // Entry lp + 4 is the last of lp + 5, so it must name the last
                            // register of the previous chunk.
                            const int   last = batch.prev_kv_rows.values()[k * (lp + 5) + lp + 4];
                            ASSERT_EQ(prev[last], frames + 5 * (b - 1) + 4);
                        }
                    }
                }
                ASSERT_EQ(tokens[n_b], frames + 5 * b);
            }
            for (size_t row = 0; row < written.size(); ++row) {
                // Exactly 1 rules out both a skipped row (0) and one written by two windows (2).
                ASSERT_EQ(written[row], 1) << "row " << row;
            }
        }
    }
}

TEST(MiniMaxH3SolPlan, WindowedAttentionEqualsDenseMaskedAttention) {
    // Seven frames start two chunks, hence the 10 registers: N = 18 * 17 * 7 + 10 = 2152. Neither
    // 18 nor 17 is a multiple of 16, so partial windows occur as well.
    const int64_t W = 18, H = 17, T = 7, C = 16, heads = 2, N = W * H * T + 10;
    MiniMaxH3VAE::MiniMaxH3VAEConfig config;
    config.sol = true;
    for (bool shifted : {false, true}) {
        SCOPED_TRACE(shifted ? "shifted" : "aligned");
        SolAttentionPlan         plan(W, H, T, shifted);
        const vx::Tensor<float>  rope = MiniMaxH3VAE::build_rope(config, W, H, T, shifted);
        ASSERT_EQ(rope.shape(), (VaeAttentionShape{2, 2, 24, N}));
        vx_test::HelperGraph g;
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
        auto inputs = plan.bind([&](const vx::Tensor<int>& t) {
            const VaeAttentionShape& s = t.shape();
            return g.typed<int32_t>(GGML_TYPE_I32, std::vector<int32_t>(t.values().begin(), t.values().end()), s[0],
                                    s.size() > 1 ? s[1] : 1);
        });
        ggml_context* ctx = g.ctx();
        ggml_tensor*  x   = g.f32(vx_test::fixture_values("win.x", N * C, -1.0, 1.0), C, N);
        ggml_tensor*  wq  = g.f32(vx_test::fixture_values("win.wq", C, -1.0, 1.0), C);
        ggml_tensor*  wk  = g.f32(vx_test::fixture_values("win.wk", C, -1.0, 1.0), C);
        ggml_tensor*  pe  = g.f32(rope.values(), 2, 2, 24, N);
        int           calls = 0;
        ggml_tensor*  out = inputs.forward(&g.rc, x, pe, heads, [&](ggml_tensor* rows, ggml_tensor* rope_rows) {
            ++calls;
            const int64_t n = rows->ne[1];
            EXPECT_EQ(rope_rows->ne[2], 24);
            // The 2 * 2 * 24 = 96 rotary values of a row fold into C * 6 = 16 * 6. ggml_sum_rows
            // adds along the first dimension, so the permute puts the 6 there.
            ggml_tensor* r = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, rope_rows, C, 6, n), 1, 0, 2, 3));
            r = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, r), C, n); // [C, n]
            // Adding the rotary sum to the third result makes the output depend on the pairing, so
            // a token row given another row's rotation changes it.
            return std::make_tuple(ggml_mul(ctx, rows, wq), ggml_mul(ctx, rows, wk), ggml_add(ctx, rows, r));
        });
        // Counted while the graph is built. Two calls for two blocks show that tokens taken over
        // from block 0 are not projected a second time for block 1.
        EXPECT_EQ(calls, 2); // once per block
        EXPECT_TRUE(vx_test::near(g.run(out), minimax_h3_ref(shifted ? "win.shifted" : "win.aligned"), 1e-4));
    }
}

TEST(MiniMaxH3Rope, TablesHoldWindowOffsetsAndIdentityRegisters) {
    using MiniMaxH3VAE::MiniMaxH3VAEConfig;
    const double kPi = 3.14159265358979323846;
    // The table's rotation of row n, slot s, is the one by theta.
    auto rotates_by = [](const vx::Tensor<float>& t, int64_t n, int64_t s, double theta) {
        // Each slot holds a 2x2 matrix, so row n, slot s starts at 4 * (n * slots + s).
        const float* m = t.values().data() + 4 * (n * t.shape()[2] + s);
        EXPECT_NEAR(m[0], std::cos(theta), 1e-5);
        EXPECT_NEAR(m[1], -std::sin(theta), 1e-5);
        EXPECT_NEAR(m[2], std::sin(theta), 1e-5);
        EXPECT_NEAR(m[3], std::cos(theta), 1e-5);
    };
    MiniMaxH3VAEConfig sol;
    sol.sol = true;
    {
        SCOPED_TRACE("an image latent: time 0.5 shifted (angle 0), 0.1 aligned");
        const auto shifted = MiniMaxH3VAE::build_rope(sol, 4, 3, 1, true);
        const auto aligned = MiniMaxH3VAE::build_rope(sol, 4, 3, 1, false);
        EXPECT_EQ(shifted.shape(), (VaeAttentionShape{2, 2, 24, 12 + 5}));
        rotates_by(shifted, 0, 0, 0.0);
        // Frame 0 has its centre at 0.5 of 5, coordinate 0.1, which 2c - 1 maps to -0.8 of a full
        // turn; the shifted 0.5 maps to 0.
        rotates_by(aligned, 0, 0, (0.2 - 1.0) * 2 * kPi);
        // Column 3 of row 2 (token 11): aligned column offset 3, shifted 11; slot 17 = column axis, k = 1.
        const double w1 = std::pow(100.0, -1.0 / 8);
        // Token 11 is 2 * 4 + 3. Offset 3 has its centre at 3.5 of 16, giving -0.5625 turns before
        // the frequency factor; shifted by 8 it is 11.5 of 16, giving 0.4375.
        rotates_by(aligned, 11, 17, (2 * 3.5 / 16 - 1) * 2 * kPi * w1);
        rotates_by(shifted, 11, 17, (2 * 11.5 / 16 - 1) * 2 * kPi * w1);
        // Row axis, k = 2: row 2 (+8 shifted).
        const double w2 = std::pow(100.0, -2.0 / 8);
        // The row axis takes slots 8 to 15, so k = 2 is slot 10.
        rotates_by(shifted, 11, 10, (2 * 10.5 / 16 - 1) * 2 * kPi * w2);
    }
    {
        SCOPED_TRACE("full-attention decoder: coordinates over the whole latent, five registers");
        MiniMaxH3VAEConfig full;
        const auto         t = MiniMaxH3VAE::build_rope(full, 4, 2, 6, false);
        EXPECT_EQ(t.shape(), (VaeAttentionShape{2, 2, 24, 48 + 5}));
        // Offsets are divided by the latent's own size here, not by a window's: 5.5 of 6 frames,
        // and below 3.5 of 4 columns.
        rotates_by(t, 8 * 5 + 4 + 3, 0, (2 * 5.5 / 6 - 1) * 2 * kPi); // frame 5, row 1, column 3
        rotates_by(t, 8 * 5 + 4 + 3, 16, (2 * 3.5 / 4 - 1) * 2 * kPi);
        // Registers have no position, so every slot must be the identity rotation.
        for (int64_t n = 48; n < 53; ++n) {
            for (int64_t s = 0; s < 24; ++s) {
                rotates_by(t, n, s, 0.0);
            }
        }
        full.patch_size_t = 1;
        // Dividing by the latent's single frame would give 2 * 0.5 / 1 - 1 = 0; with patch_size_t
        // 1 the angle is not zero.
        rotates_by(MiniMaxH3VAE::build_rope(full, 4, 2, 1, false), 0, 0, (2.0 / 14 - 1) * 2 * kPi);
    }
    {
        SCOPED_TRACE("the 2-D image variant: rows and columns only; sol registers per started chunk");
        MiniMaxH3VAEConfig image;
        image.image_2d     = true;
        image.patch_size_t = 1;
        const auto t       = MiniMaxH3VAE::build_rope(image, 4, 2, 1, false);
        EXPECT_EQ(t.shape(), (VaeAttentionShape{2, 2, 16, 8 + 5}));
        // Without a time axis the row axis moves to slot 0 and the column axis to slot 8, leaving
        // 16 slots.
        rotates_by(t, 7, 0, (2 * 1.5 / 2 - 1) * 2 * kPi); // row 1
        rotates_by(t, 7, 8, (2 * 3.5 / 4 - 1) * 2 * kPi); // column 3
        // Six frames start two chunks, so 10 registers follow the 24 tokens; the full-attention
        // table above has five for the same six frames.
        EXPECT_EQ(MiniMaxH3VAE::build_rope(sol, 2, 2, 6, false).shape(), (VaeAttentionShape{2, 2, 24, 24 + 10}));
    }
}
