// Construction and the conditioning call of the Fibo-2.0 conditioner: the
// chat text around the structured caption, reference images through the
// vision tower into their markers, one language-model pass for the fifteen
// layer states, and their normalisation and packing into six bundles.
#include "conditioning/fibo2/fibo2_conditioner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "core/util.h"
#include "ggml.h"
#include "registry/network_override.h"

namespace {

// Tokens of the chat text, images included.
constexpr int kMaxTokens = 4096;

// Together these wrap the caption in a complete user turn and then open an assistant turn that
// stays empty.
const char* const kChatOpen  = "<|im_start|>user\n";
const char* const kChatClose = "<|im_end|>\n<|im_start|>assistant\n";

// A request's image the vision preparation can take: [w, h, 3 or 4, 1].
bool reference_fits(const vx::Tensor<float>& image) {
    const auto& s = image.shape();
    // The dimension count is tested first because the four extents are read only if it holds. The
    // INT32_MAX bounds let get_learned_condition cast both sides to int without loss.
    return image.dim() == 4 && !image.empty() && s[0] >= 1 && s[1] >= 1 && (s[2] == 3 || s[2] == 4) && s[3] == 1 &&
           s[0] <= INT32_MAX && s[1] <= INT32_MAX;
}

} // namespace

Fibo2Conditioner::Fibo2Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   std::shared_ptr<DeviceResidencyManager> residency_manager,
                                   const TokenizerConfig& tokenizers)
    : LLMEmbedder(backend, tensor_storage_map, llm_settings(), true, std::move(residency_manager), tokenizers) {
    const Fibo2EncoderShape expected =
        vx::network_override_config<Fibo2EncoderShape>(kOverrideKey).value_or(Fibo2EncoderShape{});
    // The choice of layers is fixed, so an encoder of another depth or width is refused at
    // construction instead of in the middle of a request. The expected shape itself can be
    // replaced through the network override.
    if (llm_->config.num_layers != expected.num_layers || llm_->config.hidden_size != expected.hidden_size) {
        throw std::runtime_error("Fibo 2.0 requires its Qwen3-VL-4B text encoder");
    }
}

// No compose function is set, since get_learned_condition builds the chat text itself.
LLMConditionerSettings Fibo2Conditioner::llm_settings() {
    return LLMConditionerSettings(VERSION_FIBO2, LLM::LLMArch::QWEN3_VL);
}

// Rounds each side to the nearest multiple of factor, but never below one factor. With factor 32,
// 1000x500 becomes 992x512, and a side of 10, which would round to 0, becomes 32.
std::pair<int, int> Fibo2Conditioner::reference_start_size(int w, int h, int factor) {
    const double f = factor;
    const int width  = std::max(factor, factor * static_cast<int>(std::round(w / f)));
    const int height = std::max(factor, factor * static_cast<int>(std::round(h / f)));
    return {width, height};
}

vx::Tensor<float> Fibo2Conditioner::prepare_reference(const vx::Tensor<float>& image, int64_t width, int64_t height) {
    if (!reference_fits(image) || width < 1 || height < 1) {
        throw std::invalid_argument("a Fibo 2.0 reference image must be [width, height, 3 or 4, 1]");
    }
    const int64_t c               = image.shape()[2];
    const vx::Tensor<float> sized = vx::ops::interpolate(image, {width, height, c, 1},
                                                         vx::ops::InterpolateMode::Bicubic, false, true);
    const int64_t plane = width * height;
    vx::Tensor<float> out({width, height, 3, 1});
    const float* in = sized.values().data();
    float* dst      = out.values().data();
    for (int64_t ch = 0; ch < 3; ++ch) {
        for (int64_t i = 0; i < plane; ++i) {
            // Channels are stored as whole planes, so the alpha of pixel i lies at 3 * plane + i.
            // A three-channel image counts as opaque.
            const float a = c == 4 ? in[3 * plane + i] : 1.0f;
            const float v = in[ch * plane + i] * a + 1.0f - a; // over white
            // Bicubic resampling can overshoot the range 0 to 1, so the blend is clamped while it
            // is mapped to -1 to 1. A colour of 0.4 with alpha 0.5 blends to 0.7 and is stored as
            // 0.4; a blend of 1.1 is stored as 1.
            dst[ch * plane + i] = v < 0.0f ? -1.0f : 2.0f * std::min(v, 1.0f) - 1.0f;
        }
    }
    return out;
}

// First brings every layer state to unit scale inside `hidden`, then copies the states into bundle
// order. The states of one token must lie side by side in the ascending order of `layers`, because
// a layer's rank in the set is used as its position in the row.
vx::Tensor<float> Fibo2Conditioner::make_bundles(vx::Tensor<float> hidden, const std::set<int>& layers,
                                                 int64_t layer_width) {
    const auto& s = hidden.shape();
    if (layer_width < 1 || hidden.dim() < 2 || hidden.dim() > 3 || (hidden.dim() == 3 && s[2] != 1)) {
        throw std::out_of_range("Fibo 2.0 hidden states must be [width, tokens]");
    }
    const int64_t D = s[0];
    const int64_t T = s[1];
    const int64_t n = static_cast<int64_t>(layers.size());
    // A narrower row would make the loops below run into the next token's values. A wider one is
    // accepted and its surplus ignored.
    if (D < n * layer_width) {
        throw std::out_of_range(vx_format("Fibo 2.0 hidden states of %lld values per token hold fewer than %lld "
                                          "layer states of %lld",
                                          static_cast<long long>(D), static_cast<long long>(n),
                                          static_cast<long long>(layer_width)));
    }
    std::array<std::array<int64_t, 3>, 6> slots{};
    for (size_t b = 0; b < FIBO2_BUNDLE_LAYERS.size(); ++b) {
        for (size_t k = 0; k < 3; ++k) {
            const auto it = layers.find(FIBO2_BUNDLE_LAYERS[b][k]);
            if (it == layers.end()) {
                throw std::out_of_range(
                    vx_format("Fibo 2.0 bundle layer %d is not among the hidden states", FIBO2_BUNDLE_LAYERS[b][k]));
            }
            // With layers {2, 5, 9}, layer 9 gets slot 2 and its state starts 2 * layer_width into
            // the token's row. All slots are resolved before any value changes.
            slots[b][k] = std::distance(layers.begin(), it);
        }
    }

    float* values = hidden.values().data();
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < n; ++j) {
            float* x = values + t * D + j * layer_width;
            float sum = 0.0f;
            for (int64_t i = 0; i < layer_width; ++i) {
                sum += x[i] * x[i];
            }
            // Divides by the root mean square of this one state: {3, 4} has a mean square of 12.5
            // and becomes about {0.85, 1.13}. The small constant keeps an all-zero state at zero
            // instead of dividing by zero.
            const float r = 1.0f / std::sqrt(sum / static_cast<float>(layer_width) + 1e-6f);
            for (int64_t i = 0; i < layer_width; ++i) {
                x[i] *= r;
            }
        }
    }

    // With layer_width 4 a bundle takes 12 values and a row 72, so the third state of the second
    // bundle starts at 12 + 8 = 20. Eighteen places are filled from fifteen states, so some states
    // are copied more than once and a separate output is needed.
    const int64_t bundle = 3 * layer_width;
    const int64_t row    = 6 * bundle;
    vx::Tensor<float> out({row, T}); // [6·3·width, T]
    float* dst = out.values().data();
    for (int64_t t = 0; t < T; ++t) {
        for (size_t b = 0; b < 6; ++b) {
            for (size_t k = 0; k < 3; ++k) {
                std::copy_n(values + t * D + slots[b][k] * layer_width, layer_width,
                            dst + t * row + static_cast<int64_t>(b) * bundle + static_cast<int64_t>(k) * layer_width);
            }
        }
    }
    return out;
}

// The order of steps matters: the text gets one vision marker per image, the loop then expands
// those markers in image order, and only the expanded text goes to the language model. Exceptions
// from the template, the caption and the bundling are turned into the empty record that stands for
// failure.
VXCondition Fibo2Conditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    std::unique_ptr<vx::PromptInputTemplate> prompt_template;
    std::string prompt = params.text;
    if (params.prompt_parts != nullptr) {
        try {
            prompt_template = std::make_unique<vx::PromptInputTemplate>(params.prompt_parts);
        } catch (const std::exception& e) {
            LOG_ERROR("%s", e.what());
            return {};
        }
        // The template's text replaces params.text. The template itself must live until
        // encode_prompt, which receives a pointer to it.
        prompt = prompt_template->text;
    }

    // A named empty list makes both arms of the conditional lvalues, so refs binds without copying
    // the images.
    const std::vector<vx::Tensor<float>> no_images;
    const std::vector<vx::Tensor<float>>& refs = params.ref_images != nullptr ? *params.ref_images : no_images;
    if (!refs.empty() && !llm_->enable_vision) {
        LOG_ERROR("Fibo 2.0 editing requires vision weights");
        return {};
    }
    // All references are checked before the first is encoded, so a bad third image does not cost
    // two passes of the vision tower.
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!reference_fits(refs[i])) {
            LOG_ERROR("reference image %zu must be [width, height, 3 or 4, 1] with positive sides", i);
            return {};
        }
    }

    std::string text;
    try {
        // The image count must equal the number of loop passes below, as each pass expands one
        // marker. Serialising the caption can throw, for example on text that is not valid UTF-8.
        text = kChatOpen + format_prompt(prompt, static_cast<int>(refs.size())) + kChatClose;
    } catch (const std::exception& e) {
        LOG_ERROR("Fibo 2.0 prompt: %s", e.what());
        return {};
    }

    LLM::HostImageEmbeds images;
    std::vector<LLM::HostImageEmbeds> deepstack;
    std::vector<LLM::ImageGrid> grids;
    const LLM::LLMVisionConfig& vc = llm_->config.vision;
    const int patch                = vc.patch_size;
    // Both sides must be multiples of this so that merged patches cover the image exactly. With
    // patch size 16 and merge size 2 it is 32: a 992x512 image has 62x32 patches and 31x16 = 496
    // merged ones.
    const int factor               = vc.patch_size * vc.spatial_merge_size;
    const RefImageParams& ref      = params.ref_image_params;
    // Carried from one image to the next, so it must not be reset inside the loop.
    size_t pos                     = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        const int w = static_cast<int>(refs[i].shape()[0]);
        const int h = static_cast<int>(refs[i].shape()[1]);
        // Mind the order: this pair is width first, while resize_image_dims takes height first for
        // both sizes.
        auto [out_w, out_h] = reference_start_size(w, h, factor);
        resize_image_dims(h, w, out_h, out_w, factor, ref.vlm_min_size, ref.vlm_max_size, ref.vlm_resize_mode);
        LOG_VERBOSE("resize Fibo 2.0 ref image %zu from %dx%d to %dx%d", i, h, w, out_h, out_w);
        // An image with more merged patches than the context holds would
        // fail its marker anyway; refuse it before the tower runs.
        if (static_cast<int64_t>(out_h / factor) * (out_w / factor) > kMaxTokens) {
            LOG_ERROR("Reference images exceed the %d-token context", kMaxTokens);
            return {};
        }
        std::vector<vx::Tensor<float>> outputs =
            llm_->encode_image_outputs(n_threads, prepare_reference(refs[i], out_w, out_h), false);
        // The grid is passed height first and in unmerged patches, hence the division by patch and
        // not by factor.
        if (!expand_vision_marker(text, pos, std::move(outputs), out_h / patch, out_w / patch, images, deepstack,
                                  grids, kMaxTokens)) {
            return {};
        }
    }

    vx::Tensor<float> hidden =
        encode_prompt(n_threads, text, {0, 0}, 0, 0, images, FIBO2_TEXT_LAYERS, 0, false, kMaxTokens, deepstack,
                      grids, "", nullptr, prompt_template.get(), nullptr); // [15·width, T]
    if (hidden.empty()) {
        return {};
    }
    VXCondition result;
    try {
        // The tensor is moved in because make_bundles overwrites its values while scaling them.
        // The result has 18 * hidden_size values per token.
        result.c_context = make_bundles(std::move(hidden), FIBO2_TEXT_LAYERS, llm_->config.hidden_size);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return {};
    }
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    return result;
}
