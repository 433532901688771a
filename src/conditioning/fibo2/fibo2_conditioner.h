// The Fibo-2.0 conditioner: the LLM conditioner fixed to the Qwen3-VL-4B
// language model with its vision tower. The prompt becomes a structured
// caption (a JSON object, or plain text) in one chat user turn, reference
// images go through the vision tower into that turn, and the RMS-normalised
// hidden states of fifteen intermediate layers are packed into six bundles of
// three layers each, one row of 6 × 3 × 2560 values per token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conditioning/llm_conditioner.h"

// The hidden states read from the language model (index k: the state after k
// of its 36 decoder layers).
inline const std::set<int> FIBO2_TEXT_LAYERS = {5, 7, 9, 11, 13, 16, 18, 20, 22, 24, 27, 29, 31, 33, 35};

// The three layers of each bundle. Bundle 0 feeds the perceiver, bundles 1 to
// 5 the cross-attention layers; bundles 0 and 3 hold the same layers.
inline constexpr std::array<std::array<int, 3>, 6> FIBO2_BUNDLE_LAYERS = {{
    {9, 20, 31},
    {5, 16, 27},
    {7, 18, 29},
    {9, 20, 31},
    {11, 22, 33},
    {13, 24, 35},
}};

// One layer state; a bundle is three of them, a packed row six bundles.
inline constexpr int64_t FIBO2_LAYER_WIDTH = 2560;

// The user turn of an empty prompt without reference images.
inline constexpr const char* FIBO2_EMPTY_CAPTION =
    "{\"short_description\":\"\",\"objects\":[],\"background_setting\":\"\",\"lighting\":{},\"aesthetics\":{},"
    "\"photographic_characteristics\":{},\"style_medium\":\"\",\"context\":\"\",\"artistic_style\":\"\"}";

// The value of each image key of an edit request's caption.
inline constexpr const char* FIBO2_VISION_MARKER = "<|vision_start|><|image_pad|><|vision_end|>";

// The text encoder the conditioner accepts. Real checkpoints always use the
// defaults; tests register a smaller one under Fibo2Conditioner::kOverrideKey.
struct Fibo2EncoderShape {
    int64_t num_layers  = 36;
    int64_t hidden_size = FIBO2_LAYER_WIDTH;
};

class Fibo2Conditioner : public LLMEmbedder {
public:
    using Json = nlohmann::ordered_json;

    static constexpr const char* kOverrideKey = "fibo2_conditioner";

    // The shared conditioner's settings: the Qwen3-VL language model; the
    // template and the layers are this class's own.
    static LLMConditionerSettings llm_settings();

    // Builds the Qwen3-VL language model under "text_encoders.llm" with its
    // vision tower requested. Throws std::runtime_error "Fibo 2.0 requires its
    // Qwen3-VL-4B text encoder" for any other encoder, and passes on the
    // errors of the base's construction.
    Fibo2Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers);
    ~Fibo2Conditioner() override = default;

    // Context [6 × 3 × width, T] for a chat text of T tokens (image tokens
    // included); an empty record on failure (logged), never a throw.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // ---- structured caption -------------------------------------------------------------
    // (caption, edit instruction) of a prompt. A prompt that is not a JSON
    // object (also one nested deeper than any caption, which is not parsed)
    // gives (the prompt text as a JSON string, null).
    static std::pair<Json, Json> parse_prompt(const std::string& prompt);
    // A copy with the empty values (null, "", [], {}) inside arrays and
    // objects left out, recursively; a scalar comes back unchanged.
    static Json clean_caption(const Json& value);
    // The user-turn text of a prompt for a request with `image_count`
    // reference images. Throws nlohmann::json::type_error when a plain-text
    // edit instruction is not valid UTF-8.
    static std::string format_prompt(const std::string& prompt, int image_count);

    // ---- features -----------------------------------------------------------------------
    // hidden [D, T]: the states of `layers` side by side per token, ascending,
    // each `layer_width` wide; they are RMS-normalised in place, then packed
    // into [6 × 3 × layer_width, T] by FIBO2_BUNDLE_LAYERS. Throws
    // std::out_of_range when a row is narrower than |layers| × layer_width,
    // a bundle layer is not in `layers`, or hidden is not [D, T] / [D, T, 1].
    static vx::Tensor<float> make_bundles(vx::Tensor<float> hidden, const std::set<int>& layers,
                                          int64_t layer_width = FIBO2_LAYER_WIDTH);

    // ---- reference images ---------------------------------------------------------------
    // The size (width, height) a reference image of w × h pixels starts from
    // before the pixel limits: each side rounded to a multiple of `factor`
    // (halves away from zero), at least `factor`.
    static std::pair<int, int> reference_start_size(int w, int h, int factor);
    // image [w, h, C, 1] (C = 3 or 4, values 0..1) resized bicubically with
    // antialiasing to [width, height, C, 1], composited over white and mapped
    // to -1..1: [width, height, 3, 1].
    static vx::Tensor<float> prepare_reference(const vx::Tensor<float>& image, int64_t width, int64_t height);
};
