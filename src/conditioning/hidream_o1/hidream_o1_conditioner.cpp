// The HiDream O1 conditioning call: chat text, reference-image preparation
// for both branches, the expanded sequence and its tables, and the vision
// tower over the reference images.
#include "conditioning/hidream_o1/hidream_o1_conditioner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "conditioning/hidream_o1/hidream_o1_position_ids.h"
#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace HiDreamO1 {

namespace {

const char* const kChatOpen     = "<|im_start|>user\n";
const char* const kChatClose    = "<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>";
const char* const kVisionStart  = "<|vision_start|>";
const char* const kVisionMarker = "<|vision_start|><|image_pad|><|vision_end|>";

// Pixel side per image token, and of the vision tower's merged tokens.
constexpr int64_t kPatch = PATCH_SIZE;

int64_t align_down(double v) { return static_cast<int64_t>(v) / kPatch * kPatch; }

// Target side (from the larger requested side m) and vision-encoder side for
// K reference images.
std::pair<int64_t, int64_t> reference_sides(size_t k, int64_t m) {
    // The more references there are, the smaller each one gets. For m = 2048 the target side is
    // 2048 for one image, 1536 for two, 1024 for three or four, 768 for five to eight and 512
    // beyond. Multiplying before dividing keeps the integer result from losing precision early.
    if (k == 1) {
        return {m, 384};
    }
    if (k == 2) {
        return {m * 48 / 64, 384};
    }
    if (k <= 4) {
        return {m / 2, 384};
    }
    if (k <= 8) {
        return {m * 24 / 64, 288};
    }
    return {m / 4, 192};
}

vx::Tensor<float> to_signed(vx::Tensor<float> image) {
    image *= 2.0f;
    image -= 1.0f;
    return image;
}

// A reference image both branches can take: [w, h, 3, 1] in 0..1 (the
// alpha channel of an RGBA image is dropped); empty when it is no image.
vx::Tensor<float> rgb_reference(const vx::Tensor<float>& image) {
    const auto& s = image.shape();
    // The order matters: the shape entries are read only once the image is known to have four
    // dimensions. The upper limit lets both sides fit the int pair that resize_to_area returns.
    if (image.empty() || image.dim() != 4 || (s[2] != 3 && s[2] != 4) || s[3] != 1 || s[0] > INT32_MAX ||
        s[1] > INT32_MAX) {
        return {};
    }
    return s[2] == 3 ? image : vx::ops::slice(image, 2, 0, 3);
}

// The maximal runs (start, length) of IMAGE_TOKEN_ID in ids[0, end).
std::vector<std::pair<int64_t, int64_t>> image_runs(const std::vector<int32_t>& ids, int64_t end) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t i = 0; i < end; ++i) {
        if (ids[i] != IMAGE_TOKEN_ID) {
            continue;
        }
        int64_t j = i;
        while (j < end && ids[j] == IMAGE_TOKEN_ID) {
            ++j;
        }
        runs.emplace_back(i, j - i);
        // The loop's own increment then skips index j, which is either the end or known not to be
        // an image id. With image ids at 1, 2 and 4 of five ids the runs are (1, 2) and (4, 1).
        i = j;
    }
    return runs;
}

vx::Tensor<int> int_tensor(std::vector<int32_t> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return vx::Tensor<int>({n}, std::vector<int>(values.begin(), values.end()));
}

// One reference image made ready for both branches.
struct PreparedReference {
    vx::Tensor<float> vision;    // [v_w, v_h, 3, 1], -1..1
    vx::Tensor<float> diffusion; // [w_t, h_t, 3, 1], -1..1
};

} // namespace

// Scales w0 × h0 to about `area` at the same aspect ratio, with both sides cut to whole patches.
// Rounding and flooring can land on different sides of a patch multiple, hence four candidates, of
// which the largest that fits wins. If kPatch were 32, 1000 × 500 with an area of 1024 × 1024
// would scale to about 1448.2 × 724.1 and give 1440 × 704.
std::pair<int, int> resize_to_area(int64_t w0, int64_t h0, int64_t area) {
    const double f  = std::sqrt(static_cast<double>(area) / (static_cast<double>(w0) * static_cast<double>(h0)));
    const double fw = f * static_cast<double>(w0);
    const double fh = f * static_cast<double>(h0);
    std::array<std::pair<int64_t, int64_t>, 4> candidates = {{
        {align_down(std::round(fw)), align_down(std::round(fh))},
        {align_down(std::round(fw)), align_down(std::floor(fh))},
        {align_down(std::floor(fw)), align_down(std::round(fh))},
        {align_down(std::floor(fw)), align_down(std::floor(fh))},
    }};
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first * a.second > b.first * b.second; });
    // Only the three larger candidates are tested; the smallest is the fallback. It can have a
    // side of 0 for a very elongated image, so the caller must check the result.
    for (size_t i = 0; i < 3; ++i) {
        const auto [w, h] = candidates[i];
        if (w >= 1 && h >= 1 && w * h <= area) {
            return {static_cast<int>(w), static_cast<int>(h)};
        }
    }
    return {static_cast<int>(candidates[3].first), static_cast<int>(candidates[3].second)};
}

HiDreamO1Conditioner::HiDreamO1Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager,
                                           const TokenizerConfig& tokenizers) {
    tokenizer_ = tokenizers.create(TokenizerConfig::main, TOKENIZER_VOCAB_SIZE, TOKENIZER_PAD_ID, false, false);
    // The built-in Qwen2 tokenizer steps in when the configuration yields none, so tokenizer_ is
    // set either way.
    if (!tokenizer_) {
        tokenizer_ = tokenizers.builtin<Qwen2Tokenizer>("qwen2");
    }
    vision_ = std::make_shared<HiDreamO1VisionRunner>(backend, tensor_storage_map, "model.visual",
                                                      std::move(residency_manager));
}

// The vision tower is the only model the constructor builds, so this method and the setters below
// simply forward to it.
void HiDreamO1Conditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vision_->get_param_tensors(tensors);
}

void HiDreamO1Conditioner::set_max_graph_vram_bytes(uint64_t bytes) { vision_->set_max_graph_vram_bytes(bytes); }

void HiDreamO1Conditioner::set_flash_attention_enabled(bool enabled) {
    vision_->set_flash_attention_enabled(enabled);
}

void HiDreamO1Conditioner::set_scale_overrides(float linear_scale, float attn_scale) {
    vision_->set_scale_overrides(linear_scale, attn_scale);
}

void HiDreamO1Conditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    vision_->set_weight_adapter(adapter);
}

void HiDreamO1Conditioner::runner_end() { vision_->runner_end(); }

// Builds the token layout first and runs the vision tower last, so a bad size, image or prompt is
// rejected before any image is encoded. Each failure returns an empty record.
VXCondition HiDreamO1Conditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // Sides are counted in whole patches; leftover pixels are ignored, and a side shorter than one
    // patch is refused.
    const int64_t h = params.height / kPatch;
    const int64_t w = params.width / kPatch;
    if (h < 1 || w < 1) {
        LOG_ERROR("hidream_o1 conditioner: image sides %dx%d are below %lld pixels", params.width, params.height,
                  static_cast<long long>(kPatch));
        return {};
    }
    const auto encode = [&](const std::string& text, std::vector<int32_t>& out) {
        std::vector<int> ids;
        if (!tokenizer_->encode(text, ids, nullptr)) {
            return false;
        }
        out.assign(ids.begin(), ids.end());
        return true;
    };

    // A null reference list is treated as an empty one; the static vector gives the reference
    // below an object that outlives the call.
    static const std::vector<vx::Tensor<float>> no_images;
    const std::vector<vx::Tensor<float>>& refs = params.ref_images != nullptr ? *params.ref_images : no_images;

    // Reference images: the diffusion branch's copies, the vision-encoder
    // images with their places in the expanded sequence, and the markers.
    std::vector<PreparedReference> prepared;
    std::vector<int64_t>           places;
    std::vector<Grid>              grids;
    std::vector<int32_t>           kinds;
    std::string                    markers;
    int64_t                        widened = 0; // image ids added by the earlier vision images
    if (!refs.empty()) {
        const auto [side, vision_side] = reference_sides(refs.size(), std::max(params.width, params.height));
        for (size_t k = 0; k < refs.size(); ++k) {
            const vx::Tensor<float> image = rgb_reference(refs[k]);
            if (image.empty()) {
                LOG_ERROR("hidream_o1 conditioner: reference image %zu is not an RGB or RGBA image", k + 1);
                return {};
            }
            const int64_t w0            = image.shape()[0];
            const int64_t h0            = image.shape()[1];
            const auto [wt_int, ht_int] = resize_to_area(w0, h0, side * side);
            const int64_t wt            = wt_int;
            const int64_t ht            = ht_int;
            // Catches the zero side that resize_to_area can return, before it is used as a resize
            // target or a divisor.
            if (wt < kPatch || ht < kPatch) {
                LOG_ERROR("hidream_o1 conditioner: reference image %zu (%lldx%lld) gives no %lld-pixel patch at %lld "
                          "pixels per side",
                          k + 1, static_cast<long long>(w0), static_cast<long long>(h0),
                          static_cast<long long>(kPatch), static_cast<long long>(side));
                return {};
            }
            vx::Tensor<float> cropped;
            // Cross-multiplying compares the ratios without rounding. For 1000 × 800 into 640 ×
            // 480, 480000 < 512000, so the width is fitted, hs becomes 512 and rows 16 to 495 are
            // kept. In this branch hs is never below ht, so the crop stays inside the image.
            if (w0 * ht < h0 * wt) { // w0 / wt < h0 / ht: fit the width, crop rows
                const int64_t hs = std::llround(static_cast<double>(h0) * wt / w0);
                const vx::Tensor<float> sized =
                    vx::ops::interpolate(image, {wt, hs, 3, 1}, vx::ops::InterpolateMode::Bicubic, false, false);
                const int64_t top = (hs - ht) / 2;
                cropped           = vx::ops::slice(sized, 1, top, top + ht);
            } else {
                // The mirror case: 1000 × 500 into 640 × 480 gives ws = 960, and columns 160 to
                // 799 are kept.
                const int64_t ws = std::llround(static_cast<double>(w0) * ht / h0);
                const vx::Tensor<float> sized =
                    vx::ops::interpolate(image, {ws, ht, 3, 1}, vx::ops::InterpolateMode::Bicubic, false, false);
                const int64_t left = (ws - wt) / 2;
                cropped            = vx::ops::slice(sized, 0, left, left + wt);
            }
            // Bicubic resampling can overshoot the input range; clamping here keeps both signed
            // copies within -1..1.
            cropped = vx::ops::clamp(cropped, 0.0f, 1.0f);

            // The vision copy keeps the target's aspect ratio at an area of about vision_side
            // squared. A 1536 × 1024 target with side 384 has r = 1.5, so vw = 470 and vh = 313
            // before alignment to whole patches. The lower bound of one patch protects very narrow
            // images.
            const double  r  = static_cast<double>(wt) / static_cast<double>(ht);
            const int64_t vw = static_cast<int64_t>(std::sqrt(r * static_cast<double>(vision_side * vision_side)));
            const int64_t vh = static_cast<int64_t>(static_cast<double>(vw) / r);
            const int64_t vw_aligned = std::max(kPatch, vw / kPatch * kPatch);
            const int64_t vh_aligned = std::max(kPatch, vh / kPatch * kPatch);
            PreparedReference ref;
            // Made from the cropped image, so the vision tower and the diffusion branch see the
            // same region.
            ref.vision    = to_signed(vx::ops::interpolate(cropped, {vw_aligned, vh_aligned, 3, 1},
                                                           vx::ops::InterpolateMode::Nearest, false, false));
            ref.diffusion = to_signed(cropped);

            std::vector<int32_t> prefix;
            // The text up to and including this image's start marker is encoded, so the number of
            // ids is the index of the pad id that follows. This must happen before the image's own
            // marker is appended to `markers`.
            if (!encode(kChatOpen + markers + kVisionStart, prefix)) {
                return {};
            }
            // Adding `widened` turns the index into one in the expanded sequence. If the first
            // prefix had 4 ids, each marker 3 and the first grid 126 tokens, the second prefix
            // would have 7 ids and its place would be 7 + 125 = 132.
            places.push_back(static_cast<int64_t>(prefix.size()) + widened);
            markers += kVisionMarker;
            const int32_t gh = static_cast<int32_t>(vh_aligned / kPatch);
            const int32_t gw = static_cast<int32_t>(vw_aligned / kPatch);
            grids.push_back({1, gh, gw});
            kinds.push_back(BLOCK_VISION);
            // One less than the grid's tokens, because the pad id itself is already counted in the
            // prefix.
            widened += int64_t{gh} * gw - 1;
            prepared.push_back(std::move(ref));
        }
    }

    std::vector<int32_t> ids;
    if (!encode(kChatOpen + markers + params.text + kChatClose, ids) || ids.empty()) {
        return {};
    }

    // The chat part of the expanded sequence: every vision image's pad id
    // widened to its grid.
    std::vector<int32_t> expanded = ids;
    // Images must be widened in order: each place already includes the growth caused by the
    // earlier ones. The check also catches a tokenizer that splits the full text differently from
    // the prefixes.
    for (size_t k = 0; k < prepared.size(); ++k) {
        const int64_t p = places[k];
        if (p >= static_cast<int64_t>(expanded.size()) || expanded[p] != IMAGE_TOKEN_ID) {
            LOG_ERROR("hidream_o1 conditioner: the image marker of reference image %zu is not where the tokenizer "
                      "placed it",
                      k + 1);
            return {};
        }
        const int64_t n = int64_t{grids[k][1]} * grids[k][2];
        expanded.insert(expanded.begin() + p, n - 1, IMAGE_TOKEN_ID);
    }
    const int64_t le = static_cast<int64_t>(expanded.size());
    // Image ids in the chat part must be exactly the vision images' blocks: an
    // image-pad token written in the prompt has no image behind it.
    const auto runs = image_runs(expanded, le);
    bool runs_match = runs.size() == prepared.size();
    // The flag in the loop condition stops at the first mismatch and keeps places and grids from
    // being indexed when the counts differ.
    for (size_t k = 0; runs_match && k < runs.size(); ++k) {
        runs_match = runs[k].first == places[k] && runs[k].second == int64_t{grids[k][1]} * grids[k][2];
    }
    if (!runs_match) {
        LOG_ERROR("hidream_o1 conditioner: the prompt holds %zu image token blocks for %zu reference images",
                  runs.size(), prepared.size());
        return {};
    }

    // The diffusion branch: the image to generate, then the reference images.
    const auto add_block = [&](int64_t rows, int64_t cols) {
        // The start id takes the first of the block's rows × cols places, so a 32 × 32 block is
        // one start id and 1023 image ids.
        expanded.push_back(VISION_START_TOKEN_ID);
        expanded.insert(expanded.end(), rows * cols - 1, IMAGE_TOKEN_ID);
        grids.push_back({1, static_cast<int32_t>(rows), static_cast<int32_t>(cols)});
        kinds.push_back(BLOCK_DIFFUSION);
    };
    // Called only after `le` and the run check, since it appends image ids to the same sequence.
    // Grids and kinds end up in the order vision images, generated image, references, which leaves
    // index k pointing at the k-th vision grid below.
    add_block(h, w);
    for (const PreparedReference& ref : prepared) {
        add_block(ref.diffusion.shape()[1] / kPatch, ref.diffusion.shape()[0] / kPatch);
    }

    std::optional<std::vector<int32_t>> positions = try_build_position_ids(expanded, grids, kinds);
    if (!positions) {
        LOG_ERROR("hidream_o1 conditioner: the image blocks do not fit the token sequence");
        return {};
    }

    const int64_t        total = static_cast<int64_t>(expanded.size());
    std::vector<int32_t> types(static_cast<size_t>(total), 0);
    std::vector<int32_t> mask(static_cast<size_t>(total), 0);
    // Types start one id before the mask, so the last chat id shares the type of the image blocks
    // but is not masked. With le = 10 and 14 ids in total, types are 1 from index 9 and the mask
    // from index 10. The ids were checked to be non-empty, so le - 1 is a valid index.
    std::fill(types.begin() + (le - 1), types.end(), 1);
    std::fill(mask.begin() + le, mask.end(), 1);

    VXCondition condition;
    for (size_t k = 0; k < prepared.size(); ++k) {
        vx::Tensor<float> embeds = vision_->compute(n_threads, prepared[k].vision, false);
        const int64_t     rows   = int64_t{grids[k][1]} * grids[k][2];
        // The tower must give one row per widened image id, or the embeddings would not line up
        // with their block; testing for empty first avoids a division by zero.
        if (embeds.empty() || embeds.numel() / embeds.shape()[0] != rows) {
            LOG_ERROR("hidream_o1 conditioner: encode VLM image failed");
            return {};
        }
        condition.image_embeds.emplace_back(static_cast<int32_t>(places[k]), std::move(embeds));
    }
    // These are the chat ids before widening, while the positions, types and mask are built from
    // the expanded sequence; the places stored with the embeddings also index the expanded one.
    condition.input_ids   = int_tensor(std::move(ids));
    condition.input_pos   = int_tensor(std::move(*positions));
    condition.token_types = int_tensor(std::move(types));
    condition.extra_ids   = int_tensor(std::move(mask));
    // The diffusion copies are moved out only now, because add_block needed their shapes earlier.
    for (PreparedReference& ref : prepared) {
        condition.ref_latents.push_back(std::move(ref.diffusion));
    }
    return condition;
}

} // namespace HiDreamO1
