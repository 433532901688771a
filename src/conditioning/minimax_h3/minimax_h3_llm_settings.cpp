/*
 * Writes the prompt text of the group and turns its pictures and video frames into vision tower
 * outputs. The shared conditioner reaches this code through the functions registered in
 * `llm_conditioner_settings`. Composing records a slot for each vision block, and `encode_block`
 * uses the slot's kind, index and frame to find the input again, so both must agree on what an
 * index means. `setup_encoders` accepts an encoder by its shape and throws on a mismatch, and
 * `text_mask` separates text rows from those at the placed images.
 */
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "core/records/condition_records.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "core/util.h"
#include "registry/model_registry.h"
#include "registry/network_override.h"

namespace MiniMaxH3 {

namespace {

using LLMPrompt::ComposeInputs;
using LLMPrompt::VisionSlot;
using LLMPrompt::Writer;

// The presence of this tensor, not the requested version, decides which of the two encoder routes
// `setup_encoders` takes.
const char* const kConnectorWeight = "text_encoders.ph3_image_connector.proj.weight";

// Whether the prompt already names its edit reference: optional white space,
// then "Edit <Picture " digits ">" or "subject_definitions:".
bool names_edit_reference(const std::string& p) {
    // An empty or blank prompt has to leave here, because `compare` throws when its start lies
    // past the end of the string.
    const size_t at = p.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) {
        return false;
    }
    // 20 is the length of the literal with its colon, so the two must change together. A shorter
    // prompt simply compares unequal.
    if (p.compare(at, 20, "subject_definitions:") == 0) {
        return true;
    }
    static const std::string edit = "Edit <Picture ";
    if (p.compare(at, edit.size(), edit) != 0) {
        return false;
    }
    size_t i = at + edit.size();
    const size_t digits = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
        ++i;
    }
    // At least one digit and the closing bracket are required: "Edit <Picture 12>" passes, "Edit
    // <Picture >" and an unclosed "Edit <Picture 1" do not.
    return i > digits && i < p.size() && p[i] == '>';
}

// How a version of the group labels its reference pictures and its prompt.
struct Labels {
    bool bare_picture_labels; // "Picture n: " instead of "<Picture n>: "
    bool edit_rewrite;        // a prompt after placed blocks names its edit reference
};

// Presentation items and reference images, then P.
bool compose_group(const ComposeInputs& in, Writer& w, Labels labels) {
    const std::string zblock_before = LLMPrompt::kVisionStart;
    const std::string zblock_after  = LLMPrompt::kVisionEnd;
    // Becomes true only once a vision block is written. An audio label alone leaves it false, so
    // it does not trigger the edit rewrite and an empty prompt after it still becomes a space.
    bool placed = false;
    if (in.vision) {
        // Each kind of item has its own count: a picture, an audio and another picture are
        // labelled "<Picture 1>", "<Audio 1>" and "<Picture 2>".
        int pictures = 0, audios = 0, videos = 0;
        if (in.items != nullptr) {
            for (size_t i = 0; i < in.items->size(); ++i) {
                const PresentationItem& item = (*in.items)[i];
                if (item.kind == 0) {
                    w << "<Picture " + std::to_string(++pictures) + ">: ";
                    if (!w.block(zblock_before, zblock_after, {VisionSlot::item_image, static_cast<int>(i), 0})) {
                        return false;
                    }
                    placed = true;
                } else if (item.kind == 2) {
                    w << "<Audio " + std::to_string(++audios) + ">: ";
                } else {
                    w << "<Video " + std::to_string(++videos) + ">: ";
                    const size_t frames = item.images.size();
                    // One block covers two frames and its slot names the first. Five frames give
                    // blocks at j = 0, 2 and 4, and the last of them uses frame 4 twice.
                    for (size_t j = 0; j < frames; j += 2) {
                        w << "<" + video_pair_time(item.timestamps, j, frames) + " seconds>";
                        if (!w.block(zblock_before, zblock_after,
                                     {VisionSlot::item_video, static_cast<int>(i), static_cast<int>(j)})) {
                            return false;
                        }
                        placed = true;
                    }
                }
            }
        }
        for (size_t i = 0; i < in.ref_images; ++i) {
            const std::string n = std::to_string(i + 1);
            w << (labels.bare_picture_labels ? "Picture " + n + ": " : "<Picture " + n + ">: ");
            if (!w.block(zblock_before, zblock_after, {VisionSlot::reference_image, static_cast<int>(i), 0})) {
                return false;
            }
            placed = true;
        }
    }
    std::string p = in.prompt;
    if (labels.edit_rewrite && placed) {
        // With a block placed, "make it red" becomes "Edit <Picture 1>. make it red". A prompt
        // that already names its reference is only trimmed, so the phrase is not doubled.
        p = names_edit_reference(p) ? trim(p) : "Edit <Picture 1>. " + p;
    }
    // The group writes no chat markup: an empty prompt without images (the
    // default negative prompt) is written as a single space, as Qwen Image
    // 2.1 writes its empty prompt, so that it still has a token to encode.
    if (!placed && p.empty()) {
        p = " ";
    }
    w << p;
    w.r.emphasis_range = {0, 0};
    return true;
}

// The two flags are `bare_picture_labels` and `edit_rewrite`, in that order, here and in the next
// two composers.
bool compose_zoduruv_u3(const ComposeInputs& in, Writer& w) { return compose_group(in, w, {false, false}); }
bool compose_r_e3_ravav(const ComposeInputs& in, Writer& w) { return compose_group(in, w, {false, true}); }
bool compose_rororuv_a3_vedid(const ComposeInputs& in, Writer& w) { return compose_group(in, w, {true, false}); }

// The group's encoders: the Qwen3-VL-32B one (50 or 64 layers at the large
// width), or Qwen3-VL-4B with the R-E3-Ravav image-text connector. Their
// exact layer counts cover the layers each of the sets reads.
void setup_encoders(LLMEmbedder& cond, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                    const std::shared_ptr<DeviceResidencyManager>& residency_manager) {
    const int64_t layers = cond.llm_->config.num_layers;
    const int64_t width  = cond.llm_->config.hidden_size;
    // The expected width is 5120 unless an override is registered under the key.
    const int64_t large  = vx::network_override_config<ZoduRuvEncoderShape>(kZoduRuvEncoderOverrideKey)
                              .value_or(ZoduRuvEncoderShape{})
                              .hidden_size;
    const VXVersion version = cond.settings_.version;
    // The order of these branches matters: the connector is looked for first, so that a 2560-wide
    // encoder reaching the second branch is known to lack it and gets a message that says how to
    // supply it. Other shapes fall to the last branch, where 5120 wide with 36 layers, for
    // instance, is refused.
    if (tensor_storage_map.find(kConnectorWeight) != tensor_storage_map.end()) {
        if (layers != 36 || width != 2560) {
            throw std::runtime_error("The R-E3-Ravav text connector requires the Qwen3-VL-4B text encoder");
        }
        cond.connector_ = std::make_shared<PH3ImageTextConnectorRunner>(backend, tensor_storage_map, residency_manager);
    } else if (width == 2560) {
        throw std::runtime_error(vx_format(
            "%s with Qwen3-VL-4B requires the R-E3-Ravav text connector; pass it with --embeddings-connectors "
            "or use the ZoduRuv-U3 Qwen3-VL-32B text encoder",
            vx_version_name(version)));
    } else if (width != large || (layers != 50 && layers != 64)) {
        throw std::runtime_error(vx_format(
            "%s requires the ZoduRuv-U3 Qwen3-VL-32B text encoder or Qwen3-VL-4B with the R-E3-Ravav text "
            "connector",
            vx_version_name(version)));
    }
}

// [w, h, C, 1] -> [w, h, 1, C, 1]
vx::Tensor<float> as_frame(vx::Tensor<float> image) {
    // The new axis of length 1 is the time axis, along which two frames can then be joined.
    const auto& s = image.shape();
    return image.reshape({s[0], s[1], 1, s[2], 1});
}

// A picture, or a video block of two frames (the second resized to the
// first's size), through the tower with its deep-stack taps.
bool encode_block(LLMEmbedder& cond, int n_threads, const LLMVisionInputs& inputs, const VisionSlot& slot,
                  LLMVisionBlock& out) {
    const LLM::LLMVisionConfig& vc = cond.llm_->config.vision;
    // Pixels covered by one merged patch along a side; a patch size of 16 with a merge of 2 would
    // give 32. Prepared sides are multiples of it, which keeps the grid divisions below exact.
    const int factor               = vc.patch_size * vc.spatial_merge_size;
    vx::Tensor<float> first;
    if (slot.kind == VisionSlot::item_video) {
        const std::vector<vx::Tensor<float>>& frames = (*inputs.items)[slot.index].images;
        first                    = zoduruv_prepare_image(frames[slot.frame], factor);
        // The index is clamped to the last frame, so an odd final frame is paired with itself.
        vx::Tensor<float> second =
            zoduruv_prepare_image(frames[std::min<size_t>(slot.frame + 1, frames.size() - 1)], factor);
        // Each frame is prepared by its own size, so two frames of one video can differ here, and
        // `concat` along time needs equal widths and heights.
        if (second.shape()[0] != first.shape()[0] || second.shape()[1] != first.shape()[1]) {
            std::vector<int64_t> shape = second.shape();
            shape[0]                   = first.shape()[0];
            shape[1]                   = first.shape()[1];
            second = vx::ops::interpolate(second, shape, vx::ops::InterpolateMode::Nearest, false, false);
        }
        const vx::Tensor<float> pair = vx::ops::concat(as_frame(first), as_frame(second), 2); // [w, h, 2, C, 1]
        out.outputs = cond.llm_->encode_video_block_outputs(n_threads, pair, false);
    } else {
        const vx::Tensor<float>& image = slot.kind == VisionSlot::item_image ? (*inputs.items)[slot.index].images[0]
                                                                             : inputs.ref_images[slot.index];
        first       = zoduruv_prepare_image(image, factor);
        out.outputs = cond.llm_->encode_image_outputs(n_threads, first, false);
    }
    // The count is checked before the grid is set, so a tower that yields another number of
    // outputs, or none after a failure, ends the block with an error.
    if (out.outputs.size() != 4) {
        LOG_ERROR("the vision tower gave %zu outputs for a ZoduRuv-U3 vision block, expected 4", out.outputs.size());
        return false;
    }
    // Taken from the prepared image, not the input, because the preparation may have changed its
    // size. The grid counts single patches, before merging.
    out.grid_h = static_cast<int>(first.shape()[1] / vc.patch_size);
    out.grid_w = static_cast<int>(first.shape()[0] / vc.patch_size);
    return true;
}

// Text 1, each placed image's rows and the positions on either side 0.
bool text_mask(const LLM::HostImageEmbeds& placed, int /*start_index*/, int64_t rows, vx::Tensor<int>& token_types) {
    token_types = vx::Tensor<int>({rows}, std::vector<int>(static_cast<size_t>(rows), 1));
    for (const auto& [p, embed] : placed) {
        const int64_t r     = llm_rows_of(embed);
        // The range reaches one row past the image on both sides and is clamped to the tensor. An
        // image at p = 5 with 4 rows clears rows 4 to 9; one at p = 0 starts clearing at row 0.
        const int64_t begin = std::max<int64_t>(p - 1, 0);
        const int64_t end   = std::min<int64_t>(p + r + 1, rows);
        for (int64_t i = begin; i < end; ++i) {
            token_types.values()[i] = 0;
        }
    }
    return true;
}

} // namespace

std::string video_pair_time(const std::vector<float>& timestamps, size_t j, size_t frames) {
    auto tau = [&](size_t k) { return k < timestamps.size() ? timestamps[k] : static_cast<float>(k) * 0.5f; };
    // The last frame is its own partner, and `frames == 0` is handled apart because `frames - 1`
    // would wrap around. Without timestamps, j = 4 of 5 frames gives (2.0 + 2.0) / 2, written
    // "2.0".
    const size_t second = frames == 0 ? j : std::min(j + 1, frames - 1);
    const float t       = (tau(j) + tau(second)) / 2.0f;
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(t));
    return text;
}

vx::Tensor<float> zoduruv_prepare_image(const vx::Tensor<float>& image, int factor) {
    constexpr double kMaxPixels = 12845056.0;
    constexpr double kMinPixels = 3136.0;
    const double f = factor;
    const double w = static_cast<double>(image.shape()[0]);
    const double h = static_cast<double>(image.shape()[1]);
    // Each side goes to the nearest multiple of the factor, but never below one factor. With a
    // factor of 32, 100 x 50 becomes 96 x 64.
    double sw = std::max(f, f * std::round(w / f));
    double sh = std::max(f, f * std::round(h / f));
    if (sw * sh > kMaxPixels) {
        // Both sides shrink by the same k from the original size, and rounding down keeps the
        // product within the limit unless a very thin side is held at one factor.
        const double k = std::sqrt(w * h / kMaxPixels);
        sw             = std::max(f, f * std::floor(w / k / f));
        sh             = std::max(f, f * std::floor(h / k / f));
    } else if (sw * sh < kMinPixels) {
        // Rounding up guarantees the minimum area. With a factor of 32, a 32 x 32 image has k = 56
        // / 32 = 1.75, and each side becomes 2 factors, so 64 x 64.
        const double k = std::sqrt(kMinPixels / (w * h));
        sw             = f * std::ceil(w * k / f);
        sh             = f * std::ceil(h * k / f);
    }
    std::vector<int64_t> shape = image.shape();
    shape[0]                   = static_cast<int64_t>(sw);
    shape[1]                   = static_cast<int64_t>(sh);
    vx::Tensor<float> out = vx::ops::interpolate(image, shape, vx::ops::InterpolateMode::Nearest, false, false);
    for (float& v : out.values()) {
        // Clamping first keeps the result within -1..1 even when input values stray outside 0..1.
        v = 2.0f * std::clamp(v, 0.0f, 1.0f) - 1.0f;
    }
    return out;
}

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN3_VL);
    // A version other than the two named here gets the ZoduRuv-U3 composer.
    s.compose = version == VERSION_R_E3_RAVAV         ? compose_r_e3_ravav
                : version == VERSION_RORORUV_A3_VEDID ? compose_rororuv_a3_vedid
                                                      : compose_zoduruv_u3;
    // Layer 50 is why `setup_encoders` accepts no large encoder with fewer than 50 layers. The
    // connector has its own list of layers.
    s.output_layers            = {50};
    s.connector_output_layers  = {13, 19, 25, 31, 37};
    s.setup_encoders           = setup_encoders;
    s.takes_presentation_items = true;
    s.encode_vision_block      = encode_block;
    s.token_types              = text_mask;
    return s;
}

} // namespace MiniMaxH3
