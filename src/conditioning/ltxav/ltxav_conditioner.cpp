/*
 * Turns a prompt into the context tensor of the diffusion network. get_learned_condition calls
 * encode_prompt, which runs tokenize, the hidden state provider, the token weights,
 * normalize_states and the projection in that order. A step that fails hands on an empty result,
 * which ends the run early and comes out as an empty condition. The constructor fixes the
 * provider, the tokenizer, the shape and the aggregate flag that all later calls share. The weight
 * and backend methods pass through to the provider's runner and skip it when there is none.
 */
#include "conditioning/ltxav/ltxav_conditioner.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "conditioning/llm_conditioner.h"
#include "core/log.h"
#include "ggml.h"
#include "model/te/llm_runner.h"
#include "registry/network_override.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

// A prompt longer than the padded length is kept whole.
constexpr size_t kNoTruncation = 100000000;

// The result points into the map itself, so it is valid only as long as that entry stays in place;
// null means the name is absent.
const TensorStorage* find_storage(const TensorStorageMap& tensor_storage_map, const std::string& name) {
    auto it = tensor_storage_map.find(name);
    return it == tensor_storage_map.end() ? nullptr : &it->second;
}

} // namespace

// ---- Gemma states ----------------------------------------------------------------------

LTXAVGemmaStates::LTXAVGemmaStates(LLM::LLMArch arch, ggml_backend_t backend,
                                   const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                   std::shared_ptr<DeviceResidencyManager> residency_manager)
    : llm_(std::make_shared<LLM::LLMRunner>(arch, backend, tensor_storage_map, prefix, false,
                                            std::move(residency_manager))) {}

int64_t LTXAVGemmaStates::vocab_size() const { return llm_->config.vocab_size; }

vx::Tensor<float> LTXAVGemmaStates::hidden_states(int n_threads, const vx::Tensor<int>& ids,
                                                  const vx::Tensor<float>& attention_mask) {
    // All states: the input embeddings, every layer's output but the last,
    // and the last one after the final norm.
    return llm_->compute(n_threads, ids, attention_mask, {}, {}, true, false);
}

// ---- conditioner -----------------------------------------------------------------------

LTXAVEmbedder::LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& llm_prefix, const std::string& projection_prefix,
                             std::shared_ptr<DeviceResidencyManager> residency_manager,
                             const TokenizerConfig& tokenizers, std::shared_ptr<LTXAVHiddenStateProvider> states) {
    // The entry's shape applies even when the caller passed its own states, while the entry's
    // states are taken only if the caller gave none.
    if (const auto entry = vx::network_override_config<LTXAVTextEncoderOverride>(kOverrideKey)) {
        shape = entry->shape;
        if (!states) {
            states = entry->states;
        }
    }
    if (!states) {
        const LLM::LLMArch arch = detect_gemma_arch(tensor_storage_map, llm_prefix);
        LOG_INFO("ltxav text encoder: %s", arch == LLM::LLMArch::GEMMA4_12B ? "gemma 4" : "gemma 3");
        // residency_manager is copied here, not moved, because the projection below still needs
        // it.
        states = std::make_shared<LTXAVGemmaStates>(arch, backend, tensor_storage_map, llm_prefix, residency_manager);
    }
    text_encoder = std::move(states);

    // The provider must be in place by now, as its vocabulary size is an argument of the external
    // tokenizer.
    tokenizer = tokenizers.create(TokenizerConfig::main, text_encoder->vocab_size(), 0, true, false);
    if (!tokenizer) {
        tokenizer = tokenizers.builtin<GemmaTokenizer>("gemma");
    }
    projection = std::make_shared<LTXAVTextProjectionRunner>(backend, tensor_storage_map, projection_prefix,
                                                             std::move(residency_manager), shape);
    // Taken from the projection so that normalize_states and the layers agree. Both kinds of
    // normalisation give the same tensor size, so a mismatch would pass every shape check and only
    // spoil the values.
    aggregate  = projection->projection.aggregate;
}

LLM::LLMArch LTXAVEmbedder::detect_gemma_arch(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    if (find_storage(tensor_storage_map, prefix + ".model.layers.0.layer_scalar") != nullptr) {
        return LLM::LLMArch::GEMMA4_12B;
    }
    const TensorStorage* q5 = find_storage(tensor_storage_map, prefix + ".model.layers.5.self_attn.q_proj.weight");
    const TensorStorage* q0 = find_storage(tensor_storage_map, prefix + ".model.layers.0.self_attn.q_proj.weight");
    // ne[1] of a weight is its output width. If either layer is missing, the comparison is skipped
    // and the answer falls through to GEMMA3_12B.
    if (q5 != nullptr && q0 != nullptr && q5->ne[1] == 2 * q0->ne[1]) {
        return LLM::LLMArch::GEMMA4_12B;
    }
    return LLM::LLMArch::GEMMA3_12B;
}

LTXAVEmbedder::TokenLists LTXAVEmbedder::tokenize(const std::string& text, ByteRange range) {
    PromptPieces pieces;
    // An empty prompt arrives from get_learned_condition as {0, 0} and is handled here too, as one
    // empty piece of weight 1.
    if (range.first < 0 || range.second < 1) {
        pieces.emplace_back(text, 1.0f);
    } else {
        const size_t length = text.size();
        // Clamping keeps first <= second <= length, so the three cuts cover the text without gap
        // or overlap. With 10 bytes, {4, 50} becomes 4 and 10: bytes 0 to 3 are plain and the rest
        // is parsed. {7, 3} becomes 7 and 7, so nothing is parsed and the text is merely split at
        // byte 7.
        const size_t first  = std::min(static_cast<size_t>(range.first), length);
        const size_t second = std::max(first, std::min(static_cast<size_t>(range.second), length));
        if (first > 0) {
            pieces.emplace_back(text.substr(0, first), 1.0f);
        }
        if (first < second) {
            for (auto& piece : parse_prompt_logged(text.substr(first, second - first))) {
                pieces.push_back(std::move(piece));
            }
        }
        if (second < length) {
            pieces.emplace_back(text.substr(second), 1.0f);
        }
    }

    std::vector<int> ids;
    std::vector<float> weights;
    // Each piece is encoded on its own so that all its ids can take its weight; no token can
    // therefore span the border of two pieces.
    for (const auto& [piece, weight] : pieces) {
        std::vector<int> piece_ids;
        if (!tokenizer->encode(piece, piece_ids, nullptr)) {
            return {};
        }
        ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
        weights.insert(weights.end(), piece_ids.size(), weight);
    }
    std::vector<float> mask;
    // The three lists are padded in one call because later steps index them by the same token
    // position.
    tokenizer->pad_tokens(ids, &weights, &mask, kPaddedLength, kNoTruncation, false);
    return {std::move(ids), std::move(weights), std::move(mask)};
}

// Besides scaling, this changes the layout within a token from state by state to feature by
// feature. With 2 states of width 3, feature 0 of state 1 moves from index 1 · 3 + 0 = 3 to index
// 1 + 2 · 0 = 1.
vx::Tensor<float> LTXAVEmbedder::normalize_states(const vx::Tensor<float>& hidden, const std::vector<float>& mask,
                                                  bool aggregate, int64_t states, int64_t width) {
    const int64_t n     = static_cast<int64_t>(mask.size());
    const int64_t valid = std::count_if(mask.begin(), mask.end(), [](float m) { return m > 0.0f; });
    const int64_t row   = states * width;
    if (valid == 0) {
        LOG_ERROR("ltxav: no real token left after padding");
        return {};
    }
    // The loops below read through raw pointers without further checks, so extents and value count
    // must both match first.
    if (states < 1 || width < 1 || hidden.dim() < 2 || hidden.shape()[0] != row || hidden.shape()[1] != n ||
        static_cast<int64_t>(hidden.values().size()) != row * n) {
        const long long width_seen  = hidden.dim() < 1 ? 0LL : (long long)hidden.shape()[0];
        const long long tokens_seen = hidden.dim() < 2 ? 0LL : (long long)hidden.shape()[1];
        LOG_ERROR("ltxav: the text encoder gave [%lld, %lld] states, expected [%lld, %lld]", width_seen, tokens_seen,
                  (long long)row, (long long)n);
        return {};
    }

    // The real tokens are the last `valid` columns (padding is on the left).
    const float* in = hidden.values().data() + (n - valid) * row;
    // With 1024 mask entries and 10 real tokens, `in` skips 1014 columns and the output has just
    // 10.
    vx::Tensor<float> out({row, valid});
    float* dst = out.values().data();
    for (int64_t s = 0; s < states; ++s) {
        if (aggregate) {
            for (int64_t t = 0; t < valid; ++t) {
                const float* x = in + t * row + s * width;
                double sum_sq  = 0.0;
                for (int64_t f = 0; f < width; ++f) {
                    sum_sq += static_cast<double>(x[f]) * x[f];
                }
                const float mean_sq = static_cast<float>(sum_sq / static_cast<double>(width));
                // For a state (3, 4) the mean square is 12.5 and r about 0.283, giving about
                // (0.85, 1.13). The 1e-6 keeps an all-zero state at zero instead of dividing by
                // zero.
                const float r       = 1.0f / std::sqrt(mean_sq + 1e-6f);
                for (int64_t f = 0; f < width; ++f) {
                    dst[t * row + s + states * f] = x[f] * r;
                }
            }
            continue;
        }
        double sum = 0.0;
        // Starting from the first real value is possible because valid and width are known to be
        // at least 1 here.
        float lo   = in[s * width];
        float hi   = lo;
        for (int64_t t = 0; t < valid; ++t) {
            const float* x = in + t * row + s * width;
            for (int64_t f = 0; f < width; ++f) {
                sum += x[f];
                lo = std::min(lo, x[f]);
                hi = std::max(hi, x[f]);
            }
        }
        const float mean  = static_cast<float>(sum / static_cast<double>(valid * width));
        // A state running from -1 to 3 with mean 0.5 gets scale 2 and ends up between -3 and 5, a
        // spread of 8. Mean and range are taken over all real tokens, so here, unlike in the
        // aggregate case, a token's values depend on the rest of the prompt. The 1e-6 covers a
        // state whose values are all equal.
        const float scale = 8.0f / (hi - lo + 1e-6f);
        for (int64_t t = 0; t < valid; ++t) {
            const float* x = in + t * row + s * width;
            for (int64_t f = 0; f < width; ++f) {
                dst[t * row + s + states * f] = scale * (x[f] - mean);
            }
        }
    }
    return out;
}

vx::Tensor<float> LTXAVEmbedder::encode_prompt(int n_threads, const std::string& text, ByteRange range) {
    auto [ids, weights, mask] = tokenize(text, range);
    const int64_t n           = static_cast<int64_t>(ids.size());
    if (n == 0) {
        return {};
    }
    // ids is moved away here, which is why n was read before; weights and mask are still needed
    // further down.
    const vx::Tensor<int> input_ids({n}, std::move(ids));
    const vx::Tensor<float> attention_mask = llm_attention_mask(mask); // [n, n]

    vx::Tensor<float> hidden = text_encoder->hidden_states(n_threads, input_ids, attention_mask);
    if (hidden.empty()) {
        LOG_ERROR("ltxav: the text encoder produced no hidden states");
        return {};
    }
    // The weights are applied per token column, so the column count is checked before that step.
    if (hidden.dim() < 2 || hidden.shape()[1] != n) {
        LOG_ERROR("ltxav: the text encoder gave states for %lld tokens, expected %lld",
                  hidden.dim() < 2 ? 1LL : (long long)hidden.shape()[1], (long long)n);
        return {};
    }
    // This has to come before normalize_states, which drops the padding columns, since weights
    // still has entries for the padded positions.
    hidden = apply_token_weights(std::move(hidden), weights);

    const vx::Tensor<float> packed = normalize_states(hidden, mask, aggregate, shape.states, shape.state_width);
    if (packed.empty()) {
        return {};
    }
    return projection->compute(n_threads, packed); // [F, valid]
}

VXCondition LTXAVEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    const std::string text = params.text;
    vx::Tensor<float> out;
    try {
        // The range spans the whole text, so emphasis is read everywhere in it.
        out = encode_prompt(n_threads, text, {0, static_cast<int32_t>(text.size())});
    } catch (const std::exception& e) {
        // Exceptions from the tokenizer or the runners stop here; the caller sees an empty
        // condition, as with any other failure.
        LOG_ERROR("ltxav: encoding the prompt failed: %s", e.what());
        return {};
    }
    if (out.empty()) {
        return {};
    }
    LOG_VERBOSE("computing LTXAV condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
    VXCondition condition;
    condition.c_context = std::move(out);
    return condition;
}

// ---- weights and settings --------------------------------------------------------------

void LTXAVEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->get_param_tensors(tensors);
    }
    projection->get_param_tensors(tensors);
}

// Only the language model reports its tensor ops; the projection adds none.
void LTXAVEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->model.get_param_tensor_ops(tensor_ops);
    }
}

// Layer splitting concerns the language model alone, so unlike get_param_tensors this leaves out
// the projection.
void LTXAVEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->get_param_tensors(tensors);
    }
}

void LTXAVEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->set_runtime_backends(backends);
    }
}

void LTXAVEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->set_graph_cut_layer_split_enabled(enabled);
    }
}

void LTXAVEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    if (LLM::LLMRunner* llm = text_encoder->runner()) {
        llm->set_graph_cut_layer_split_backend_vram_limits(limits);
    }
}

// The first entry is null when the provider has no runner.
std::vector<GGMLRunner*> LTXAVEmbedder::encoder_runners() {
    // The text encoder first: it is done before the projection runs.
    return {text_encoder->runner(), projection.get()};
}
