/*
 * Turns a weighted prompt into T5 hidden states and a matching additive mask. Tokenizing produces
 * three parallel lists of ids, weights and mask values, padded to whole chunks; encoding then
 * walks them chunk by chunk and joins the results along the token axis. Without T5 weights the
 * constructor leaves encoder and tokenizer unset, and the later steps answer with empty results
 * instead of failing. The mask serves two readers: the encoder may get it per chunk, and the
 * caller gets a copy in which some padding has been opened.
 */
#include "conditioning/t5_conditioner.h"

#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "core/text/arg_parse.h"
#include "core/util.h"

T5CLIPEmbedder::T5CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, bool use_mask,
                               int mask_pad, bool is_umt5, std::shared_ptr<DeviceResidencyManager> residency_manager,
                               const char* model_args, const std::string& t5_description)
    : use_mask_(use_mask), mask_pad_(mask_pad) {
    // These arguments come after the constructor parameters and so override them. A key other than
    // the two below leaves parsed true and passes without a warning.
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        bool parsed = true;
        if (key == "chroma_use_t5_mask") {
            parsed = parse_strict_bool(value, use_mask_);
        } else if (key == "chroma_t5_mask_pad") {
            parsed = parse_strict_int(value, mask_pad_);
        }
        if (!parsed) {
            LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // Returning here leaves both t5_ and t5_tokenizer_ unset. They are set only together, which is
    // why tokenize can test t5_ alone before it dereferences the tokenizer.
    if (tensor_storage_map.empty() || !catalogue_mentions(tensor_storage_map, "text_encoders.t5xxl")) {
        LOG_WARN("%s", kNoTextEncodersNotice);
        return;
    }
    t5_tokenizer_.emplace(make_t5_tokenizer(is_umt5, t5_description));
    t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5EncoderPrefix, is_umt5,
                                     std::move(residency_manager));
}

T5CLIPEmbedder::TokenLists T5CLIPEmbedder::tokenize(std::string text, size_t target_length, size_t max_length) {
    const PromptPieces pieces = parse_prompt_logged(text);
    if (!t5_) {
        return {};
    }
    std::vector<int> tokens;
    std::vector<float> weights;
    std::vector<float> mask;
    for (const auto& [piece, weight] : pieces) {
        std::vector<int> ids;
        if (!t5_tokenizer_->encode(piece, ids, {})) {
            return {};
        }
        // Each piece is tokenized on its own, and its weight is repeated once per id, which keeps
        // the two lists equally long.
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        weights.insert(weights.end(), ids.size(), piece_token_weight(piece, weight));
    }
    t5_tokenizer_->pad_tokens(tokens, &weights, &mask, target_length, max_length, true);
    // The mask becomes additive: 0 leaves an attention score as it is, while -inf gives that
    // position a softmax weight of zero.
    for (float& m : mask) {
        m = m > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    return {std::move(tokens), std::move(weights), std::move(mask)};
}

VXCondition T5CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const TokenLists lists = tokenize(params.text, chunk_len_, chunk_len_);
    if (std::get<0>(lists).empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, lists, params.clip_skip, params.force_zero_embeddings);
}

VXCondition T5CLIPEmbedder::get_learned_condition_common(int n_threads, const TokenLists& tokens, int,
                                                         bool force_zero_embeddings) {
    const auto& [ids, weights, mask] = tokens;
    const size_t n                   = ids.size();
    // Only whole chunks are accepted: with a chunk length of 512, 1024 ids give two chunks and 700
    // ids give an empty condition.
    if (!t5_ || n == 0 || n % chunk_len_ != 0 || weights.size() != n || mask.size() != n) {
        return {};
    }
    const int64_t t0       = ggml_time_ms();
    const size_t chunks    = n / chunk_len_;
    const int64_t len      = static_cast<int64_t>(chunk_len_);
    vx::Tensor<float> full_mask({static_cast<int64_t>(n)}, mask);
    vx::Tensor<float> hidden;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t from = i * chunk_len_;
        const size_t to   = from + chunk_len_;
        const vx::Tensor<int> input({len}, std::vector<int>(ids.begin() + from, ids.begin() + to));
        vx::Tensor<float> chunk_mask({len}, std::vector<float>(mask.begin() + from, mask.begin() + to));
        vx::Tensor<float> h =
            t5_->compute(n_threads, input, use_mask_ ? chunk_mask : vx::Tensor<float>(), false); // [model_dim, 512, 1]
        if (h.empty()) {
            LOG_ERROR("T5 encoding failed at chunk %zu/%zu", i + 1, chunks);
            return {};
        }
        // The prompt weights act on the encoder's output, so the encoder itself sees unweighted
        // tokens.
        h = apply_token_weights(std::move(h), std::vector<float>(weights.begin() + from, weights.begin() + to));
        if (force_zero_embeddings) {
            // Padding rows become zero; real tokens and the EOS keep their values.
            chunk_mask.reshape_({1, len});
            // The mask was reshaped to one value per token row so that it broadcasts over the
            // model width; this has to follow compute, which takes it one-dimensional.
            h.masked_fill_(chunk_mask < 0.0f, 0.0f);
        }
        LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
        hidden = hidden.empty() ? std::move(h) : vx::ops::concat(hidden, h, 1); // [model_dim, 512 * (i + 1), 1]
    }
    // The first padding positions become visible to the diffusion network;
    // the encoder above saw the mask unchanged.
    int unmasked = 0;
    // The count runs over the joined sequence, not per chunk. With mask_pad_ = 1 the mask 0, 0,
    // -inf, -inf becomes 0, 0, 0, -inf.
    for (float& m : full_mask.values()) {
        if (unmasked >= mask_pad_) {
            break;
        }
        if (std::isinf(m)) {
            m = 0.0f;
            ++unmasked;
        }
    }
    VXCondition result;
    result.c_context = std::move(hidden);
    result.c_global  = std::move(full_mask);
    return result;
}

void T5CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5_) {
        t5_->get_param_tensors(tensors);
    }
}

void T5CLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}
