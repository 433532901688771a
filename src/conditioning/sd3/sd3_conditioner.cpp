/*
 * Builds the SD3 context and pooled vector from up to three text encoders, CLIP-L, CLIP-G and T5.
 * tokenize makes one list of ids and weights per encoder, always in that order, and
 * get_learned_condition_common brings the lists to the same number of 77-token chunks before it
 * encodes them. In each chunk the two CLIP outputs are joined side by side and widened to the T5
 * width, and the T5 output follows along the token axis. An absent encoder has an empty list and
 * is replaced by a tensor of the same shape, so the output layout doesn't depend on which encoders
 * were loaded.
 */
#include "conditioning/sd3/sd3_conditioner.h"

#include <algorithm>
#include <stdexcept>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"

namespace {

// The same length in two types: kChunk for vector sizes and offsets, kChunkLen for tensor shapes.
constexpr size_t kChunk       = 77;
constexpr int64_t kChunkLen   = 77;
constexpr int64_t kClipLWidth = 768;
constexpr int64_t kClipGWidth = 1280;
constexpr int64_t kT5Width    = 4096;

// The ids and weights [77 j, 77 j + 77) of a stream.
std::pair<std::vector<int>, std::vector<float>> chunk_of(const SD3CLIPEmbedder::TokenList& list, size_t j) {
    const size_t from = j * kChunk;
    return {std::vector<int>(list.first.begin() + from, list.first.begin() + from + kChunk),
            std::vector<float>(list.second.begin() + from, list.second.begin() + from + kChunk)};
}

} // namespace

SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 std::shared_ptr<DeviceResidencyManager> residency_manager,
                                 const TokenizerConfig& tokenizers, int32_t n_layers,
                                 const std::string& t5_description) {
    const bool has_clip_l = catalogue_mentions(tensor_storage_map, "text_encoders.clip_l");
    const bool has_clip_g = catalogue_mentions(tensor_storage_map, "text_encoders.clip_g");
    const bool has_t5     = catalogue_mentions(tensor_storage_map, "text_encoders.t5xxl");
    // With no encoder at all the object is still usable: tokenize returns three empty lists and
    // the condition comes out empty.
    if (!has_clip_l && !has_clip_g && !has_t5) {
        LOG_WARN("%s", kNoTextEncodersNotice);
        return;
    }
    if (has_clip_l) {
        clip_l_tokenizer_ = make_clip_tokenizer(tokenizers, TokenizerConfig::clip_l, kClipEndOfText);
        clip_l_ = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLEncoderPrefix, CLIP_VIT_L_14,
                                                        false, false, residency_manager, n_layers);
    }
    if (has_clip_g) {
        // CLIP-G pads with 0 and CLIP-L with end-of-text, so the two need separate tokenizers and
        // their id lists can't be swapped.
        clip_g_tokenizer_ = make_clip_tokenizer(tokenizers, TokenizerConfig::clip_g, 0);
        clip_g_ = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipGEncoderPrefix,
                                                        CLIP_VIT_BIGG_14, false, false, residency_manager, n_layers);
    }
    if (has_t5) {
        t5_tokenizer_.emplace(make_t5_tokenizer(false, t5_description));
        t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5EncoderPrefix, false, residency_manager);
        // The T5 output is joined to the CLIP part along the token axis, which needs equal widths.
        // Checking here stops a T5 of another size at construction instead of at the first prompt.
        if (t5_->config_.model_dim != kT5Width) {
            throw std::runtime_error(vx_format("SD3 conditioner: the T5 encoder is %lld wide, the context needs %lld",
                                               (long long)t5_->config_.model_dim, (long long)kT5Width));
        }
    }
}

int SD3CLIPEmbedder::resolve_clip_skip(int clip_skip) const { return clip_skip > 0 ? clip_skip : 2; }

// Encodes each weighted piece once per present encoder, so the three lists can differ in length.
// An empty vector means that encoding failed; a missing encoder still has its own empty list among
// the three.
std::vector<SD3CLIPEmbedder::TokenList> SD3CLIPEmbedder::tokenize(std::string text, size_t target_length,
                                                                  size_t max_length, bool allow_chunks) {
    const PromptPieces pieces = parse_prompt_logged(text);
    // Takes no word as an embedding, so the CLIP tokenizers handle all words as plain text. T5
    // gets an empty callback instead.
    const SpecialTokenCallback no_custom_words = [](std::string&, std::vector<int>&) { return false; };
    std::vector<TokenList> lists(3);
    Tokenizer* tokenizers[3] = {clip_l_ ? clip_l_tokenizer_.get() : nullptr,
                                clip_g_ ? clip_g_tokenizer_.get() : nullptr,
                                t5_ ? &*t5_tokenizer_ : nullptr};
    for (const auto& [piece, weight] : pieces) {
        for (size_t k = 0; k < 3; ++k) {
            if (tokenizers[k] == nullptr) {
                continue;
            }
            std::vector<int> ids;
            if (!tokenizers[k]->encode(piece, ids, k < 2 ? no_custom_words : SpecialTokenCallback())) {
                return {};
            }
            lists[k].first.insert(lists[k].first.end(), ids.begin(), ids.end());
            lists[k].second.insert(lists[k].second.end(), ids.size(), piece_token_weight(piece, weight));
        }
    }
    for (size_t k = 0; k < 3; ++k) {
        if (tokenizers[k] != nullptr) {
            // The caller's allow_chunks applies to the CLIP lists only; T5 may always run to more
            // than one chunk.
            tokenizers[k]->pad_tokens(lists[k].first, &lists[k].second, nullptr, target_length, max_length,
                                      k < 2 ? allow_chunks : true);
        }
    }
    return lists;
}

VXCondition SD3CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    std::vector<TokenList> lists = tokenize(params.text, kChunk, kChunk, true);
    if (lists.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, std::move(lists), params.clip_skip, params.force_zero_embeddings);
}

// Encodes one chunk with one CLIP encoder. It fills hidden on each call but pooled only for chunk
// 0, so the caller has to keep pooled from that first call. Returning false means an encoder run
// gave nothing, and the caller then drops the whole condition.
bool SD3CLIPEmbedder::encode_clip_chunk(int n_threads, CLIPTextModelRunner* runner, const Tokenizer* tokenizer,
                                        const TokenList& list, size_t chunk, int64_t width, int64_t pooled_width,
                                        int clip_skip, const char* name, size_t chunks, vx::Tensor<float>& hidden,
                                        vx::Tensor<float>& pooled) {
    // A missing encoder counts as success and gives tensors of the usual shape, so the joins that
    // follow need no special case.
    if (runner == nullptr) {
        hidden = vx::Tensor<float>({width, kChunkLen, 1});
        if (chunk == 0) {
            pooled = vx::Tensor<float>({pooled_width});
        }
        return true;
    }
    const auto [ids, weights] = chunk_of(list, chunk);
    const vx::Tensor<int> input({kChunkLen}, ids);
    hidden = runner->compute(n_threads, input, 0, nullptr, 0, false, clip_skip, false); // [width, 77, 1]
    if (hidden.empty()) {
        LOG_ERROR("SD3 %s encoding failed at chunk %zu/%zu", name, chunk + 1, chunks);
        return false;
    }
    hidden = apply_token_weights(std::move(hidden), weights);
    // The pooled vector takes a second run, now with the pooled flag and the index of the token to
    // pool at. The token weights are applied to hidden only.
    if (chunk == 0) {
        const size_t pooled_token_index = clip_pooled_token_index(ids, 0, tokenizer->eos_token_id());
        pooled = runner->compute(n_threads, input, 0, nullptr, pooled_token_index, true, clip_skip,
                                 false); // [pooled_width]
        if (pooled.empty()) {
            LOG_ERROR("SD3 %s pooled encoding failed", name);
            return false;
        }
    }
    return true;
}

VXCondition SD3CLIPEmbedder::get_learned_condition_common(int n_threads, std::vector<TokenList> lists, int clip_skip,
                                                          bool force_zero_embeddings) {
    if (lists.size() != 3) {
        return {};
    }
    const int64_t t0     = ggml_time_ms();
    const bool present[3] = {clip_l_ != nullptr, clip_g_ != nullptr, t5_ != nullptr};
    Tokenizer* tokenizers[3] = {clip_l_tokenizer_.get(), clip_g_tokenizer_.get(),
                                t5_tokenizer_ ? &*t5_tokenizer_ : nullptr};
    size_t max_len = 0;
    for (size_t k = 0; k < 3; ++k) {
        // Ids and weights must pair up, and an encoder that isn't loaded must have an empty list.
        // This guards against lists that were made for another set of encoders.
        if (lists[k].second.size() != lists[k].first.size() || (!present[k] && !lists[k].first.empty())) {
            LOG_ERROR("SD3 conditioner: token lists do not fit the encoders");
            return {};
        }
        max_len = std::max(max_len, lists[k].first.size());
    }
    // The longest stream sets the chunk count, and the division drops an incomplete last chunk:
    // 200 ids give 2 chunks, and the last 46 are cut by the resize below.
    const size_t chunks = max_len / kChunk;
    // Shorter streams get empty-prompt chunks until every stream has `chunks`.
    for (size_t k = 0; k < 3; ++k) {
        if (!present[k]) {
            continue;
        }
        TokenList& list = lists[k];
        list.first.resize(std::min(list.first.size(), chunks * kChunk));
        list.second.resize(list.first.size());
        while (list.first.size() < chunks * kChunk) {
            // An empty list padded to 77 is the encoder's own empty prompt, with its own start,
            // end and padding ids. If T5 has 154 ids and CLIP-L 77, CLIP-L gets one such chunk. A
            // list of 100 ids would get only the first 54 of it, since take stops at 154.
            TokenList empty;
            tokenizers[k]->pad_tokens(empty.first, &empty.second, nullptr, kChunk, kChunk, false);
            const size_t take = std::min(empty.first.size(), chunks * kChunk - list.first.size());
            list.first.insert(list.first.end(), empty.first.begin(), empty.first.begin() + take);
            list.second.insert(list.second.end(), empty.second.begin(), empty.second.begin() + take);
        }
    }
    // Reached with no encoders or with less than one full chunk. Without this return the loop
    // below would not run and the result would be built from empty tensors.
    if (max_len < kChunk) {
        return {};
    }
    vx::Tensor<float> hidden;
    vx::Tensor<float> pooled;
    vx::Tensor<float> pooled_l;
    vx::Tensor<float> pooled_g;
    for (size_t j = 0; j < chunks; ++j) {
        vx::Tensor<float> hl;
        vx::Tensor<float> hg;
        if (!encode_clip_chunk(n_threads, clip_l_.get(), clip_l_tokenizer_.get(), lists[0], j, kClipLWidth,
                               kClipLWidth, clip_skip, "CLIP-L", chunks, hl, pooled_l) ||
            !encode_clip_chunk(n_threads, clip_g_.get(), clip_g_tokenizer_.get(), lists[1], j, kClipGWidth,
                               kClipGWidth, clip_skip, "CLIP-G", chunks, hg, pooled_g)) {
            return {};
        }
        vx::Tensor<float> ht;
        if (t5_) {
            const auto [ids, weights] = chunk_of(lists[2], j);
            const vx::Tensor<int> input({kChunkLen}, ids);
            ht = t5_->compute(n_threads, input, vx::Tensor<float>(), false); // [4096, 77, 1]
            if (ht.empty()) {
                LOG_ERROR("SD3 T5 encoding failed at chunk %zu/%zu", j + 1, chunks);
                return {};
            }
            ht = apply_token_weights(std::move(ht), weights);
        } else {
            ht = vx::Tensor<float>({kT5Width, kChunkLen, 1});
        }
        vx::Tensor<float> lg = vx::ops::concat(hl, hg, 0); // [2048, 77, 1]
        // The CLIP pair is 768 + 1280 = 2048 wide, so another 2048 features are added to match T5
        // before the two are joined on axis 1.
        if (lg.shape()[0] < kT5Width) {
            lg = vx::ops::concat(lg, vx::Tensor<float>({kT5Width - lg.shape()[0], kChunkLen, 1}), 0); // [4096, 77, 1]
        }
        // Each chunk holds 77 CLIP tokens and then 77 T5 tokens, so the two kinds alternate in the
        // full context. With two chunks, tokens 0 to 76 are CLIP, 77 to 153 T5, 154 to 230 CLIP
        // and 231 to 307 T5.
        vx::Tensor<float> chunk = vx::ops::concat(lg, ht, 1); // [4096, 154, 1]
        if (j == 0) {
            pooled = vx::ops::concat(pooled_l, pooled_g, 0); // [2048]
        }
        LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
        // Zeroes the context but leaves the pooled vector as computed.
        if (force_zero_embeddings) {
            chunk.fill_(0.0f);
        }
        hidden = hidden.empty() ? std::move(chunk) : vx::ops::concat(hidden, chunk, 1); // [4096, 154 * (j + 1), 1]
    }
    VXCondition result;
    result.c_context = std::move(hidden);
    result.c_global  = std::move(pooled);
    return result;
}

// Covers all encoders: the CLIP tensors are added here and the T5 ones through
// get_layer_split_param_tensors, which can also be called alone to get just T5.
void SD3CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    for (CLIPTextModelRunner* runner : {clip_l_.get(), clip_g_.get()}) {
        if (runner != nullptr) {
            runner->get_param_tensors(tensors);
        }
    }
    get_layer_split_param_tensors(tensors);
}

void SD3CLIPEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5_) {
        t5_->get_param_tensors(tensors);
    }
}
