/*
 * Turns a prompt into a T5 context tensor and one pooled CLIP-L vector. The constructor builds a
 * tokenizer and a runner together for each encoder whose weights the catalogue mentions, so the
 * other methods test only the runner pointer. tokenize yields one id and weight list per encoder,
 * in the fixed order CLIP-L, T5. get_learned_condition_common slices those lists, encodes CLIP-L
 * once and T5 chunk by chunk, and joins the chunks. Failures come back as an empty list or an
 * empty record.
 */
#include "conditioning/flux/flux_conditioner.h"

#include "core/log.h"
#include "core/tensor/tensor_ops.h"

namespace {

constexpr int64_t kClipTokens = 77;
// This width and the next size only the zero tensors that replace an absent encoder; a loaded
// encoder sets its own output width.
constexpr int64_t kClipWidth  = 768;
constexpr int64_t kT5Width    = 4096;

} // namespace

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   std::shared_ptr<DeviceResidencyManager> residency_manager,
                                   const TokenizerConfig& tokenizers, int32_t n_layers,
                                   const std::string& t5_description) {
    if (tensor_storage_map.empty()) {
        LOG_WARN("%s", kNoTextEncodersNotice);
        return;
    }
    const bool has_clip_l = catalogue_mentions(tensor_storage_map, "text_encoders.clip_l");
    const bool has_t5     = catalogue_mentions(tensor_storage_map, "text_encoders.t5xxl");
    // With neither encoder both runners stay null; tokenize then returns two empty lists and the
    // encoding step gives an empty record, not zeros.
    if (!has_clip_l && !has_t5) {
        LOG_WARN("%s", kNoTextEncodersNotice);
        return;
    }
    if (!has_clip_l) {
        LOG_WARN("clip_l text encoder not found! Prompt adherence might be degraded.");
    } else {
        const TokenizerConfig::Slot slot =
            tokenizers.has(TokenizerConfig::clip_l) ? TokenizerConfig::clip_l : TokenizerConfig::main;
        clip_l_tokenizer_ = make_clip_tokenizer(tokenizers, slot, kClipEndOfText);
        clip_l_ = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLEncoderPrefix, CLIP_VIT_L_14,
                                                        true, false, residency_manager, n_layers);
    }
    if (has_t5) {
        t5_tokenizer_.emplace(make_t5_tokenizer(false, t5_description));
        t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5EncoderPrefix, false, residency_manager);
    } else {
        LOG_WARN("t5xxl text encoder not found! Prompt adherence might be degraded.");
    }
}

// Zero and negative values select 2, while 1 stays 1.
int FluxCLIPEmbedder::resolve_clip_skip(int clip_skip) const { return clip_skip > 0 ? clip_skip : 2; }

std::vector<FluxCLIPEmbedder::TokenList> FluxCLIPEmbedder::tokenize(std::string text, size_t target_length,
                                                                    size_t max_length) {
    const PromptPieces pieces = parse_prompt_logged(text);
    const SpecialTokenCallback no_custom_words = [](std::string&, std::vector<int>&) { return false; };
    TokenList clip;
    TokenList t5;
    // Pieces are encoded one by one because a weight belongs to a piece: each id appended gets one
    // weight, which keeps the two vectors equal in length.
    for (const auto& [piece, weight] : pieces) {
        std::vector<int> ids;
        if (clip_l_) {
            if (!clip_l_tokenizer_->encode(piece, ids, no_custom_words)) {
                // An empty vector means failure; an absent encoder still gives two entries, with
                // its own left empty.
                return {};
            }
            clip.first.insert(clip.first.end(), ids.begin(), ids.end());
            clip.second.insert(clip.second.end(), ids.size(), piece_token_weight(piece, weight));
        }
        if (t5_) {
            if (!t5_tokenizer_->encode(piece, ids, {})) {
                return {};
            }
            t5.first.insert(t5.first.end(), ids.begin(), ids.end());
            t5.second.insert(t5.second.end(), ids.size(), piece_token_weight(piece, weight));
        }
    }
    if (clip_l_) {
        clip_l_tokenizer_->pad_tokens(clip.first, &clip.second, nullptr, kClipTokens, kClipTokens, true);
    }
    if (t5_) {
        t5_tokenizer_->pad_tokens(t5.first, &t5.second, nullptr, target_length, max_length, true);
    }
    return {std::move(clip), std::move(t5)};
}

VXCondition FluxCLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const std::vector<TokenList> lists = tokenize(params.text, chunk_len_, chunk_len_);
    if (lists.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, lists, params.clip_skip, params.force_zero_embeddings);
}

VXCondition FluxCLIPEmbedder::get_learned_condition_common(int n_threads, const std::vector<TokenList>& lists,
                                                           int clip_skip, bool force_zero_embeddings) {
    if (lists.size() != 2) {
        return {};
    }
    const int64_t t0                     = ggml_time_ms();
    const auto& [clip_ids, clip_weights] = lists[0];
    const auto& [t5_ids, t5_weights]     = lists[1];
    const size_t n_t5                    = t5_ids.size();
    const size_t n_clip                  = clip_ids.size();
    // Without T5 its list is empty, so a CLIP-L list raises n from 0 to 256 and one chunk of zeros
    // is made. With both lists empty n stays 0 and the check below returns an empty record.
    const size_t n                       = n_t5 < chunk_len_ && n_clip > 0 ? chunk_len_ : n_t5;
    if (n < chunk_len_) {
        return {};
    }
    // The first 77 CLIP-L ids are copied without a further check, and the T5 weights are cut at
    // the same offsets as the ids, so both lengths must hold here.
    if ((clip_l_ && n_clip < static_cast<size_t>(kClipTokens)) || (t5_ && t5_weights.size() != n_t5)) {
        LOG_ERROR("Flux conditioner: token lists do not fit the encoders");
        return {};
    }
    // Integer division leaves out an incomplete last chunk: 600 ids give 2 chunks, and the last 88
    // are not encoded.
    const size_t chunks = n / chunk_len_;
    const int64_t len   = static_cast<int64_t>(chunk_len_);
    vx::Tensor<float> hidden;
    vx::Tensor<float> pooled;
    for (size_t i = 0; i < chunks; ++i) {
        // CLIP-L runs in the first pass only; n is at least one chunk here, so pooled is set
        // before the loop ends.
        if (i == 0) {
            if (clip_l_) {
                // Only the first 75 prompt tokens reach CLIP-L; their weights do not.
                const std::vector<int> first(clip_ids.begin(), clip_ids.begin() + kClipTokens);
                const size_t pooled_token_index = clip_pooled_token_index(first, 0, clip_l_tokenizer_->eos_token_id());
                pooled = clip_l_->compute(n_threads, vx::Tensor<int>({kClipTokens}, first), 0, nullptr,
                                          pooled_token_index, true, clip_skip, false); // [768]
                if (pooled.empty()) {
                    LOG_ERROR("Flux CLIP-L encoding failed");
                    return {};
                }
            } else {
                pooled = vx::Tensor<float>({kClipWidth});
            }
        }
        vx::Tensor<float> h;
        if (t5_) {
            const size_t from = i * chunk_len_;
            const size_t to   = from + chunk_len_;
            const vx::Tensor<int> ids({len}, std::vector<int>(t5_ids.begin() + from, t5_ids.begin() + to));
            h = t5_->compute(n_threads, ids, vx::Tensor<float>(), false); // [model_dim, 256, 1]
            if (h.empty()) {
                LOG_ERROR("Flux T5 encoding failed at chunk %d/%zu", static_cast<int>(i + 1), chunks);
                return {};
            }
            h = apply_token_weights(std::move(h),
                                    std::vector<float>(t5_weights.begin() + from, t5_weights.begin() + to));
            // Zeroing after the encoder has run keeps the shape of its output; the pooled vector
            // is left as it is.
            if (force_zero_embeddings) {
                h.fill_(0.0f);
            }
        } else {
            h = vx::Tensor<float>({kT5Width, len});
        }
        LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
        // Chunks are joined along the token axis in prompt order, so 2 chunks of 256 give 512
        // tokens.
        hidden = hidden.empty() ? std::move(h) : vx::ops::concat(hidden, h, 1); // [model_dim, 256 * (i + 1), ...]
    }
    VXCondition result;
    result.c_context = std::move(hidden);
    result.c_global  = std::move(pooled);
    return result;
}

void FluxCLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (clip_l_) {
        clip_l_->get_param_tensors(tensors);
    }
    // The T5 weights come through the split list, so the full list contains that list as well; an
    // absent encoder adds nothing.
    get_layer_split_param_tensors(tensors);
}

void FluxCLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5_) {
        t5_->get_param_tensors(tensors);
    }
}
