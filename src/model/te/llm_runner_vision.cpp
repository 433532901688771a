// The LLM runner's vision entry points: the patch-grid tables (rotary table,
// layout-0 windows and their mask, the interpolated learned positions), the
// graph and host patchify steps, and the image and frame-block encoders.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "core/util.h"
#include "model/common/rope.h"
#include "model/te/llm_runner.h"

namespace LLM {

namespace {

// Node capacity that the three vision graph builders below pass to new_graph_custom.
constexpr size_t  kVisionGraphNodes         = 65536;
// The window mask holds one float per pair of patches, so memory grows with the square of the
// patch count: 8192 · 8192 · 4 bytes is 256 MiB, the figure quoted in the error message of
// check_window_mask_size. Change both together.
constexpr int64_t kMaxWindowPatches   = 8192;
constexpr int     kVisionRopeTheta    = 10000;

// The rotary table of the patch grid in the order `block_slots` gives the
// merged tokens, as the graph input [2, 2, head_dim / 2, N].
ggml_tensor* rotary_input(GGMLRunner* runner, ggml_context* compute_ctx, const LLMVisionConfig& v, int grid_h,
                          int grid_w, const std::vector<int32_t>& block_slots, std::vector<float>& pe_vec) {
    const int head_dim = static_cast<int>(v.hidden_size / v.num_heads);
    const std::vector<int> slots(block_slots.begin(), block_slots.end());
    // The head is split evenly between the two grid axes, head_dim / 2 for each. The slots decide
    // where a merged token's entries land, so they must describe the same token order that the
    // attention layers will see.
    pe_vec = Rope::gen_qwen2vl_pe(grid_h, grid_w, v.spatial_merge_size, slots, kVisionRopeTheta,
                                  {head_dim / 2, head_dim / 2});
    const int64_t n = int64_t{grid_h} * grid_w;
    // A patch takes head_dim / 2 blocks of 2×2 values, which is 2 · head_dim floats; a head_dim of
    // 64 over 16 patches makes 2048. The upload below passes a bare pointer without a length, so
    // this check is what ties the vector to the tensor's size.
    GGML_ASSERT(static_cast<int64_t>(pe_vec.size()) == 2 * head_dim * n);
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, head_dim / 2, n);
    // The values stay in the caller's pe_vec, not in a local, so the pointer remains valid after
    // this function returns.
    runner->set_backend_tensor_data(pe, pe_vec.data());
    return pe;
}

// Writes 0, 1, …, n - 1, which as block slots leaves the merged tokens in raster order. The paths
// without attention windows use it. The resize also drops surplus entries when the previous grid
// was larger.
void fill_identity(std::vector<int32_t>& index, int64_t n) {
    index.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        index[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    }
}

// Stacks the tower's outputs along the feature axis because a compute call hands back a single
// tensor. The order is kept, so split_outputs can cut the result apart again by position; the main
// output comes first. The outputs must agree in their token count.
ggml_tensor* joined(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& outputs) {
    GGML_ASSERT(!outputs.empty());
    ggml_tensor* out = outputs[0];
    for (size_t i = 1; i < outputs.size(); ++i) {
        out = ggml_concat(ctx->ggml_ctx, out, outputs[i], 0); // [out_hidden_size · (i + 1), tokens]
    }
    return out;
}

} // namespace

// ---- tables ----------------------------------------------------------------------------

bool LLMRunner::check_window_mask_size(int64_t grid_h, int64_t grid_w) {
    // Dividing the limit instead of multiplying the sides keeps huge values from overflowing, and
    // testing grid_h >= 1 first keeps the divisor from being zero. With grid_h 100 the widest
    // accepted grid is 8192 / 100 = 81, that is 8100 patches.
    if (grid_h >= 1 && grid_h <= kMaxWindowPatches && grid_w >= 1 && grid_w <= kMaxWindowPatches / grid_h) {
        return true;
    }
    LOG_ERROR("Qwen2.5-VL images support at most %lld patches (256 MiB window mask)",
              static_cast<long long>(kMaxWindowPatches));
    return false;
}

// Lists the merged tokens window by window. index[q] is the raster id of the token at window
// position q, and inverse[id] is the way back. For 2 rows, 3 columns and window 2, index is {0, 1,
// 3, 4, 2, 5} and inverse is {0, 1, 4, 2, 3, 5}. With merge_size 2 the returned sizes are {16, 8}.
std::vector<int64_t> LLMRunner::build_window_index(int64_t rows, int64_t cols, int64_t window, int32_t merge_size,
                                                   std::vector<int32_t>& index, std::vector<int32_t>& inverse) {
    // A window of zero would leave both outer loops stepping by nothing, so they would not end.
    GGML_ASSERT(window > 0);
    index.resize(static_cast<size_t>(rows * cols));
    inverse.resize(static_cast<size_t>(rows * cols));
    std::vector<int64_t> sizes;
    int32_t              q = 0;
    for (int64_t r0 = 0; r0 < rows; r0 += window) {
        // Windows on the bottom and right edges shrink to what is left of the grid; no padding
        // tokens are added, which is why window sizes can differ.
        const int64_t hr = std::min(window, rows - r0);
        for (int64_t c0 = 0; c0 < cols; c0 += window) {
            const int64_t wc = std::min(window, cols - c0);
            for (int64_t r = r0; r < r0 + hr; ++r) {
                for (int64_t c = c0; c < c0 + wc; ++c, ++q) {
                    const int64_t id                    = r * cols + c;
                    index[static_cast<size_t>(q)]       = static_cast<int32_t>(id);
                    inverse[static_cast<size_t>(id)]    = q;
                }
            }
            // Sizes are counted in patches, not merged tokens, because the mask is laid out over
            // patches and a merged token covers merge_size² of them.
            sizes.push_back(hr * wc * merge_size * merge_size);
        }
    }
    return sizes;
}

// Builds an n × n additive mask: 0 where two patches share a window, minus infinity elsewhere,
// which softmax turns into zero weight. Windows sit one after another on the diagonal. With sizes
// {4, 2} and n 6, row 0 is four zeros and two infinities, and row 5 is four infinities and two
// zeros.
void LLMRunner::build_window_mask(const std::vector<int64_t>& window_sizes, int64_t n, std::vector<float>& mask) {
    // The resize doesn't reset values from an earlier image. The fills below overwrite full rows,
    // so the window sizes have to add up to n for the whole buffer to be fresh; those from
    // build_window_index do.
    mask.resize(static_cast<size_t>(n * n));
    const float hidden = -std::numeric_limits<float>::infinity();
    int64_t     start  = 0;
    for (int64_t s : window_sizes) {
        const int64_t window_end_index = start + s;
        // A window reaching past n would spill its zeros into the following row.
        GGML_ASSERT(window_end_index <= n);
        for (int64_t row = start; row < window_end_index; ++row) {
            const size_t base = static_cast<size_t>(row * n);
            GGML_ASSERT(base + static_cast<size_t>(n) <= mask.size());
            // The three fills cover one row end to end: columns before the window, the window
            // itself, and columns after it. Their lengths add up to n.
            std::fill_n(mask.begin() + base, start, hidden);
            std::fill_n(mask.begin() + base + start, s, 0.0f);
            std::fill_n(mask.begin() + base + window_end_index, n - window_end_index, hidden);
        }
        // The next window starts where this one ended, so the sizes must come in the same order as
        // the tokens in the window index.
        start = window_end_index;
    }
}

// Prepares bilinear sampling of a side × side table at the points of a grid_h × grid_w patch grid.
// For each patch it records four table entries and their weights, one per corner;
// build_patch_pos_embeds_common looks them up and sums them. The first and last patch of an axis
// map exactly onto the first and last table line.
void LLMRunner::build_pos_embed_tables(int32_t grid_h, int32_t grid_w, int32_t merge_size, int32_t side,
                                       PosEmbedIndices& indices, PosEmbedWeights& weights) {
    const int64_t n = int64_t{grid_h} * grid_w;
    for (int k = 0; k < 4; ++k) {
        // The tables are filled with push_back and reused between calls, so without clearing, a
        // second image would append to the entries of the first.
        indices[k].clear();
        weights[k].clear();
        indices[k].reserve(static_cast<size_t>(n));
        weights[k].reserve(static_cast<size_t>(n));
    }
    const int32_t m = merge_size;
    // The loops below step by whole merge blocks. A side that is not a multiple of m would make
    // the inner loops run past the grid and yield more than n entries.
    GGML_ASSERT(grid_h % m == 0);
    GGML_ASSERT(grid_w % m == 0);
    const double last = side - 1;
    // Patches are visited one merge block at a time, matching the column order of both patchify
    // steps. With m 2 and grid_w 4, the first four (y, x) pairs are (0, 0), (0, 1), (1, 0), (1,
    // 1). Another order would add positions to the wrong patches.
    for (int32_t by = 0; by < grid_h; by += m) {
        for (int32_t bx = 0; bx < grid_w; bx += m) {
            for (int32_t iy = 0; iy < m; ++iy) {
                for (int32_t ix = 0; ix < m; ++ix) {
                    const int32_t y    = by + iy;
                    const int32_t x    = bx + ix;
                    // Stretches the patch coordinate over the table. With side 5 and grid_h 4, y =
                    // 1 gives 4 · 1 / 3 = 1.33, between table rows 1 and 2. A grid of one line
                    // uses position 0, since grid_h - 1 would divide by zero.
                    const double  hpos = grid_h == 1 ? 0.0 : last * y / (grid_h - 1);
                    const double  wpos = grid_w == 1 ? 0.0 : last * x / (grid_w - 1);
                    const int32_t h0   = static_cast<int32_t>(std::floor(hpos));
                    const int32_t w0   = static_cast<int32_t>(std::floor(wpos));
                    // The last patch lands exactly on the last table line, where h0 + 1 would be
                    // outside the table. After the clamp both corners are the same line, and the
                    // fraction is 0 there.
                    const int32_t h1   = std::min(h0 + 1, side - 1);
                    const int32_t w1   = std::min(w0 + 1, side - 1);
                    const double  dh   = hpos - h0;
                    const double  dw   = wpos - w0;
                    // The table is stored row by row, so entry (h, w) is side · h + w. Corner
                    // order is top left, top right, bottom left, bottom right, and the weights
                    // below must keep it.
                    indices[0].push_back(side * h0 + w0);
                    indices[1].push_back(side * h0 + w1);
                    indices[2].push_back(side * h1 + w0);
                    indices[3].push_back(side * h1 + w1);
                    // The four weights sum to 1. With dh 0.25 and dw 0.5 they are 0.375, 0.375,
                    // 0.125 and 0.125.
                    weights[0].push_back(static_cast<float>((1.0 - dh) * (1.0 - dw)));
                    weights[1].push_back(static_cast<float>((1.0 - dh) * dw));
                    weights[2].push_back(static_cast<float>(dh * (1.0 - dw)));
                    weights[3].push_back(static_cast<float>(dh * dw));
                }
            }
        }
    }
}

// Adds the graph nodes that sample the learned position table: four embedding lookups, each scaled
// by its corner weight, then summed to [hidden_size, N]. The index and weight vectors belong to
// the caller because the input tensors are filled from their pointers and must not refer to locals
// of this function.
ggml_tensor* LLMRunner::build_patch_pos_embeds_common(GGMLRunner* runner, ggml_context* compute_ctx,
                                                      GGMLRunnerContext* ctx, std::shared_ptr<VisionModel> vision,
                                                      int32_t grid_h, int32_t grid_w,
                                                      PosEmbedIndices& pos_embed_indices,
                                                      PosEmbedWeights& pos_embed_weights) {
    auto it = vision->blocks.find("pos_embed");
    std::shared_ptr<Embedding> pos_embed =
        it == vision->blocks.end() ? nullptr : std::dynamic_pointer_cast<Embedding>(it->second);
    // The tower must own a block registered as "pos_embed" of type Embedding; a missing block and
    // one of another type both stop here.
    GGML_ASSERT(pos_embed != nullptr);
    build_pos_embed_tables(grid_h, grid_w, vision->spatial_merge_size, vision->num_grid_per_side, pos_embed_indices,
                           pos_embed_weights);
    const int64_t n   = int64_t{grid_h} * grid_w;
    ggml_tensor*  sum = nullptr;
    for (int k = 0; k < 4; ++k) {
        ggml_tensor* ids = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n);
        runner->set_backend_tensor_data(ids, pos_embed_indices[k].data());
        // The leading dimension of 1 lets ggml_mul repeat a patch's weight across its hidden_size
        // features.
        ggml_tensor* w = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, n);
        runner->set_backend_tensor_data(w, pos_embed_weights[k].data());
        ggml_tensor* corner = ggml_mul(ctx->ggml_ctx, pos_embed->forward(ctx, ids), w); // [hidden_size, N]
        sum                 = sum == nullptr ? corner : ggml_add(ctx->ggml_ctx, sum, corner);
    }
    return sum;
}

// ---- patchify --------------------------------------------------------------------------

ggml_tensor* LLMRunner::process_image_common(GGMLRunnerContext* ctx, ggml_tensor* image,
                                             const LLMVisionConfig& vision_params) {
    // Rearranges the image in the graph into one column per patch, with merge blocks in sequence.
    // Reshapes in ggml need contiguous data, hence a ggml_ext_cont after each permute. The column
    // layout and order must match process_video_block_tensor, since both feed the same tower.
    ggml_context* c  = ctx->ggml_ctx;
    const int64_t p  = vision_params.patch_size;
    const int64_t m  = vision_params.spatial_merge_size;
    const int64_t C  = image->ne[2];
    const int64_t gw = image->ne[0] / p;
    const int64_t gh = image->ne[1] / p;
    const int64_t n  = gw * gh;
    // Pixel rows next to pixel columns: [px, py, xp, yp·C].
    ggml_tensor* x = ggml_reshape_4d(c, ggml_ext_cont(ctx, image), p, gw, p, gh * C);
    x              = ggml_ext_cont(ctx, ggml_permute(c, x, 0, 2, 1, 3)); // [p, p, gw, gh·C]
    // Channels inside the patch: [p², C, gw, gh].
    x = ggml_reshape_4d(c, x, p * p, gw, gh, C);
    // The arguments of ggml_permute say where each source axis goes, not where it comes from: gw
    // moves to axis 2, gh to axis 3 and C to axis 1.
    x = ggml_ext_cont(ctx, ggml_permute(c, x, 0, 2, 3, 1)); // [p², C, gw, gh]
    // Merge blocks: (patch, jx) | jb | iy | kb -> (patch, jx) | iy | jb | kb.
    const int64_t e = p * p * C;
    // The m patches side by side within a block are already adjacent, so they fold into the first
    // axis and only two axes need swapping. With m 2 and gw 4, patches 0 1 2 3 and 4 5 6 7 of the
    // first two rows come out as 0 1 4 5 2 3 6 7.
    x               = ggml_reshape_4d(c, x, e * m, gw / m, m, gh / m);
    x               = ggml_ext_cont(ctx, ggml_permute(c, x, 0, 2, 1, 3)); // [e·m, m, J, K]
    // Both frames of the temporal patch: [p², T, C, N].
    GGML_ASSERT(vision_params.temporal_patch_size == 2);
    // A still image has one frame but the tower expects two, so the frame is repeated. The
    // singleton axis sits between pixels and channels to put frames inside a channel, as in the
    // video layout.
    x = ggml_reshape_4d(c, x, p * p, 1, C, n);
    x = ggml_concat(c, x, x, 1);                    // [p², 2, C, N]
    return ggml_reshape_2d(c, x, p * p * 2 * C, n); // [C·T·p², N]
}

// Patchifies on the host a block [W, H, T, C, 1] that holds real frames instead of a repeated one.
// An output column holds one patch, with pixel columns running fastest, then pixel rows, frames
// and channels. The columns follow merge-block order, so the sides should be whole multiples of
// patch size times merge size, which encode_video_block_outputs arranges in units of patches.
vx::Tensor<float> LLMRunner::process_video_block_tensor(const vx::Tensor<float>& frames,
                                                        const LLMVisionConfig& vision_params) {
    GGML_ASSERT(frames.dim() == 5);
    GGML_ASSERT(frames.shape()[2] == vision_params.temporal_patch_size);
    GGML_ASSERT(frames.shape()[3] == vision_params.in_channels);
    GGML_ASSERT(frames.shape()[4] == 1);
    const int64_t p  = vision_params.patch_size;
    const int64_t m  = vision_params.spatial_merge_size;
    const int64_t T  = frames.shape()[2];
    const int64_t C  = frames.shape()[3];
    const int64_t W  = frames.shape()[0];
    const int64_t H  = frames.shape()[1];
    // The division is guarded because patch_size is tested only further down, after the output has
    // been sized from these counts.
    const int64_t gw = p > 0 ? W / p : 0;
    const int64_t gh = p > 0 ? H / p : 0;
    vx::Tensor<float> out({C * T * p * p, gh * gw});
    if (p <= 0 || m <= 0 || C <= 0 || T <= 0 || gh / m <= 0 || gw / m <= 0) {
        return out;
    }
    const float*  src    = frames.values().data();
    float*        dst    = out.values().data();
    const int64_t column = C * T * p * p;
    int64_t       patch  = 0;
    for (int64_t kb = 0; kb < gh / m; ++kb) {
        for (int64_t jb = 0; jb < gw / m; ++jb) {
            for (int64_t iy = 0; iy < m; ++iy) {
                for (int64_t jx = 0; jx < m; ++jx, ++patch) {
                    // Pixel origin of the patch. With p 14 and m 2, block column 1, iy 1 and jx 0
                    // start at x0 = 28 and y0 = 14.
                    const int64_t y0 = (kb * m + iy) * p;
                    const int64_t x0 = (jb * m + jx) * p;
                    float*        o  = dst + patch * column;
                    for (int64_t ch = 0; ch < C; ++ch) {
                        for (int64_t t = 0; t < T; ++t) {
                            for (int64_t py = 0; py < p; ++py) {
                                // Source offset with W fastest, then H, then frames, then
                                // channels. A patch row is p adjacent floats, so it is copied in
                                // one go, and o moves on by p until the column's C · T · p · p
                                // floats are filled.
                                const float* row = src + ((ch * T + t) * H + y0 + py) * W + x0;
                                std::copy(row, row + p, o);
                                o += p;
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

// ---- graphs ----------------------------------------------------------------------------

ggml_tensor* LLMRunner::encode_image_common(GGMLRunner* runner, GGMLRunnerContext* ctx, ggml_tensor* image,
                                            const LLMVisionConfig& vision_params, std::shared_ptr<VisionModel> vision,
                                            std::vector<int32_t>& window_index_vec,
                                            std::vector<int32_t>& window_inverse_index_vec,
                                            std::vector<float>& window_mask_vec, std::vector<float>& pe_vec,
                                            PosEmbedIndices& pos_embed_indices, PosEmbedWeights& pos_embed_weights,
                                            std::vector<ggml_tensor*>* outputs) {
    // Both sides must split into whole merge blocks; the reshapes in process_image_common and the
    // token count below rely on it.
    GGML_ASSERT(image->ne[1] % (vision_params.patch_size * vision_params.spatial_merge_size) == 0);
    GGML_ASSERT(image->ne[0] % (vision_params.patch_size * vision_params.spatial_merge_size) == 0);
    GGML_ASSERT(vision != nullptr);
    const int     grid_h = static_cast<int>(image->ne[1] / vision_params.patch_size);
    const int     grid_w = static_cast<int>(image->ne[0] / vision_params.patch_size);
    const int64_t m      = vision_params.spatial_merge_size;
    const int64_t n      = int64_t{grid_h} * grid_w;
    const int64_t tokens = n / (m * m);
    // This flag picks between two position schemes: windowed attention with a mask, or a learned
    // position table without windows.
    const bool    windows = vision_params.arch == LLMVisionArch::QWEN2_5_VL;
    // Tested before any table is built, because the mask's n² floats would otherwise be allocated
    // first.
    if (windows && !check_window_mask_size(grid_h, grid_w)) {
        throw std::invalid_argument("Qwen2.5-VL window mask exceeds its memory limit");
    }
    ggml_context* compute_ctx = ctx->ggml_ctx;
    ggml_tensor*  x           = process_image_common(ctx, image, vision_params); // [C·T·p², N]

    std::vector<ggml_tensor*> outs;
    if (!windows) {
        ggml_tensor* pos = build_patch_pos_embeds_common(runner, compute_ctx, ctx, vision, grid_h, grid_w,
                                                         pos_embed_indices, pos_embed_weights);
        // The window index vector doubles as the rotary slots here; the identity order leaves
        // tokens where the patchify step put them.
        fill_identity(window_index_vec, tokens);
        ggml_tensor* pe = rotary_input(runner, compute_ctx, vision_params, grid_h, grid_w, window_index_vec, pe_vec);
        outs = vision->forward_outputs(ctx, x, pe, nullptr, nullptr, nullptr, pos);
        if (outputs != nullptr) {
            *outputs = outs;
        }
    } else {
        // Converts the window side from pixels to merged tokens: 112 with patch_size 14 and m 2
        // gives 4. The result has to be at least 1, which build_window_index asserts.
        const int64_t window = (vision_params.window_size / vision_params.patch_size) / m;
        const std::vector<int64_t> sizes =
            build_window_index(grid_h / m, grid_w / m, window, static_cast<int32_t>(m), window_index_vec,
                               window_inverse_index_vec);
        ggml_tensor* index = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, tokens);
        runner->set_backend_tensor_data(index, window_index_vec.data());
        ggml_tensor* inverse = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, tokens);
        runner->set_backend_tensor_data(inverse, window_inverse_index_vec.data());
        build_window_mask(sizes, n, window_mask_vec);
        ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n);
        runner->set_backend_tensor_data(mask, window_mask_vec.data());
        // The rotary table needs the slot each raster token moves to, which is the inverse index
        // and not the index itself. With the wrong one, tokens would carry the rotation of another
        // place in the image.
        ggml_tensor* pe =
            rotary_input(runner, compute_ctx, vision_params, grid_h, grid_w, window_inverse_index_vec, pe_vec);
        outs = vision->forward_outputs(ctx, x, pe, index, inverse, mask, nullptr);
        if (outputs != nullptr) {
            *outputs = {outs[0]};
        }
    }
    // The first output is the main embedding; callers that also want the others pass a vector in
    // outputs.
    return outs[0];
}

// The tables live in the runner's members, so the pointers given to the input tensors outlast
// graph building. Another build rewrites the same vectors, so graphs from this runner can't be
// prepared side by side.
std::vector<ggml_tensor*> LLMRunner::encode_image_outputs(GGMLRunnerContext* ctx, ggml_tensor* image) {
    std::vector<ggml_tensor*> outputs;
    encode_image_common(this, ctx, image, config.vision, model.vision_model(), window_index_vec,
                        window_inverse_index_vec, window_mask_vec, pe_vec, pos_embed_indices, pos_embed_weights,
                        &outputs);
    return outputs;
}

// Builds the graph for the main embedding alone. encode_image_common gets no output vector here,
// so any further outputs of the tower are left unexpanded and the result needs no splitting.
ggml_cgraph* LLMRunner::build_encode_image_graph(const vx::Tensor<float>& image) {
    ggml_cgraph* gf = new_graph_custom(kVisionGraphNodes);
    GGML_ASSERT(image.dim() > 0 && image.dim() <= 5);
    ggml_tensor* input = make_optional_input(image);
    GGML_ASSERT(input->ne[1] % (config.vision.patch_size * config.vision.spatial_merge_size) == 0);
    GGML_ASSERT(input->ne[0] % (config.vision.patch_size * config.vision.spatial_merge_size) == 0);
    GGMLRunnerContext ctx = get_context();
    ggml_tensor*      x   = encode_image_common(this, &ctx, input, config.vision, model.vision_model(),
                                                window_index_vec, window_inverse_index_vec, window_mask_vec, pe_vec,
                                                pos_embed_indices, pos_embed_weights);
    ggml_build_forward_expand(gf, x);
    return gf;
}

ggml_cgraph* LLMRunner::build_encode_image_outputs_graph(const vx::Tensor<float>& image) {
    ggml_cgraph* gf = new_graph_custom(kVisionGraphNodes);
    GGML_ASSERT(image.dim() > 0 && image.dim() <= 5);
    ggml_tensor*      input   = make_optional_input(image);
    GGMLRunnerContext ctx     = get_context();
    const auto        outputs = encode_image_outputs(&ctx, input);
    GGML_ASSERT(!outputs.empty());
    // The joined tensor is the graph's one result, and split_outputs undoes the join once it has
    // been computed.
    ggml_build_forward_expand(gf, joined(&ctx, outputs));
    return gf;
}

// The patches are already in tower layout, so the graph patchify step is skipped. The grid is
// passed separately because [C·T·p², N] no longer shows the frame's height and width. N must equal
// grid_h · grid_w.
ggml_cgraph* LLMRunner::build_encode_video_block_outputs_graph(const vx::Tensor<float>& patches, int grid_h,
                                                               int grid_w) {
    ggml_cgraph* gf = new_graph_custom(kVisionGraphNodes);
    GGML_ASSERT(patches.dim() > 0 && patches.dim() <= 5);
    ggml_tensor*                 input  = make_optional_input(patches);
    GGMLRunnerContext            ctx    = get_context();
    std::shared_ptr<VisionModel> vision = model.vision_model();
    ggml_tensor* pos = build_patch_pos_embeds_common(this, compute_ctx, &ctx, vision, grid_h, grid_w,
                                                     pos_embed_indices, pos_embed_weights);
    const int64_t m = config.vision.spatial_merge_size;
    fill_identity(window_index_vec, int64_t{grid_h} * grid_w / (m * m));
    ggml_tensor* pe = rotary_input(this, compute_ctx, config.vision, grid_h, grid_w, window_index_vec, pe_vec);
    const auto outputs = vision->forward_outputs(&ctx, input, pe, nullptr, nullptr, nullptr, pos);
    GGML_ASSERT(!outputs.empty());
    ggml_build_forward_expand(gf, joined(&ctx, outputs));
    return gf;
}

// ---- host entry points -----------------------------------------------------------------

std::string LLMRunner::check_vision_input(const vx::Tensor<float>& image, bool frames) const {
    // The checks report the first problem as text, and an empty string means the input is
    // accepted. Nothing is logged here; vision_input_fits does that.
    if (!enable_vision) {
        return "the vision tower is not loaded";
    }
    const LLMVisionConfig& v      = config.vision;
    // Pixels per merged token along one side, for example 14 · 2 = 28.
    const int64_t          factor = int64_t{v.patch_size} * v.spatial_merge_size;
    const auto&            s      = image.shape();
    // The rank is compared first, so the shape entries after it are read only when they exist.
    const bool shape_ok = frames ? image.dim() == 5 && s[2] == v.temporal_patch_size && s[3] == v.in_channels &&
                                       s[4] == 1
                                 : image.dim() == 4 && s[2] == v.in_channels && s[3] == 1;
    if (image.empty() || !shape_ok) {
        return frames ? "frame blocks must be [W, H, T, C, 1] of the tower's temporal patch and channels"
                      : "images must be [W, H, C, 1] with the tower's channels";
    }
    // Frame blocks are left out here; encode_video_block_outputs tests their sides in whole
    // patches.
    if (!frames && (s[0] % factor != 0 || s[1] % factor != 0)) {
        return vx_format("image sides %lldx%lld are not multiples of %lld", (long long)s[0], (long long)s[1],
                         (long long)factor);
    }
    if (frames && v.arch != LLMVisionArch::QWEN3_VL) {
        return "frame blocks need a tower with a learned position table";
    }
    // process_image_common builds exactly two frames by repeating the image, and would stop on an
    // assertion for another patch depth.
    if (!frames && v.temporal_patch_size != 2) {
        return "still images need a two-frame temporal patch";
    }
    return "";
}

bool LLMRunner::vision_input_fits(const vx::Tensor<float>& image, bool frames) {
    const std::string problem = check_vision_input(image, frames);
    if (!problem.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), problem.c_str());
    }
    return problem.empty();
}

// Undoes joined on the computed result: one slice of hidden_size features for the main output,
// then one per deep-stack layer. With hidden_size 1000 and three such layers, axis 0 has 4000
// entries cut at 1000, 2000 and 3000. A failed or empty computation gives an empty list.
std::vector<vx::Tensor<float>> LLMRunner::split_outputs(std::optional<vx::Tensor<float>> combined) const {
    if (!combined || combined->empty()) {
        return {};
    }
    const size_t count = 1 + config.vision.deepstack_layers.size();
    // A tower whose output count or width disagrees with the configuration is stopped here, before
    // slices could mix neighbouring outputs.
    GGML_ASSERT(combined->shape()[0] == config.hidden_size * static_cast<int64_t>(count));
    std::vector<vx::Tensor<float>> outputs;
    for (size_t i = 0; i < count; ++i) {
        outputs.push_back(vx::ops::slice(*combined, 0, static_cast<int64_t>(i) * config.hidden_size,
                                         static_cast<int64_t>(i + 1) * config.hidden_size));
    }
    return outputs;
}

// Returns an empty tensor both for rejected input and for a failed run, so callers test for
// emptiness; a rejected input also leaves an error in the log.
vx::Tensor<float> LLMRunner::encode_image(int n_threads, const vx::Tensor<float>& image, bool release_after_run) {
    if (!vision_input_fits(image, false)) {
        return {};
    }
    auto result = GGMLRunner::compute([&]() { return build_encode_image_graph(image); }, n_threads,
                                      release_after_run);
    return result ? std::move(*result) : vx::Tensor<float>();
}

// Unlike encode_image, this keeps the deep-stack outputs too, in the tower's order after the main
// one. An empty list stands for rejection or failure.
std::vector<vx::Tensor<float>> LLMRunner::encode_image_outputs(int n_threads, const vx::Tensor<float>& image,
                                                               bool release_after_run) {
    if (!vision_input_fits(image, false)) {
        return {};
    }
    return split_outputs(GGMLRunner::compute([&]() { return build_encode_image_outputs_graph(image); }, n_threads,
                                             release_after_run));
}

std::vector<vx::Tensor<float>> LLMRunner::encode_video_block_outputs(int n_threads, const vx::Tensor<float>& frames,
                                                                     bool release_after_run) {
    if (!vision_input_fits(frames, true)) {
        return {};
    }
    const int64_t p      = config.vision.patch_size;
    const int64_t m      = config.vision.spatial_merge_size;
    // Sides are counted in whole patches. With p 16 and m 2, a width of 60 gives 3 and is rejected
    // below, while 70 gives 4 and passes with its last 6 pixel columns unread.
    const int     grid_w = static_cast<int>(frames.shape()[0] / p);
    const int     grid_h = static_cast<int>(frames.shape()[1] / p);
    if (grid_w % m != 0 || grid_h % m != 0 || grid_w == 0 || grid_h == 0) {
        LOG_ERROR("%s: frame sides %lldx%lld do not make whole merged tokens", get_desc().c_str(),
                  (long long)frames.shape()[0], (long long)frames.shape()[1]);
        return {};
    }
    // Made before compute and captured by reference, so the patch data must stay alive until the
    // call returns.
    const vx::Tensor<float> patches = process_video_block_tensor(frames, config.vision);
    return split_outputs(GGMLRunner::compute(
        [&]() { return build_encode_video_block_outputs_graph(patches, grid_h, grid_w); }, n_threads,
        release_after_run));
}

} // namespace LLM
