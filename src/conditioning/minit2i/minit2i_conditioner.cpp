/*
 * Encodes a prompt with T5 into hidden states and a mask of the same fixed length. `tokenize`
 * builds the ids and both masks together, and `get_learned_condition` passes ids and attention
 * mask to the encoder and keeps the text mask for the result. A prompt without ids takes a
 * shortcut around the encoder, while a failure returns an empty condition.
 */
#include "conditioning/minit2i/minit2i_conditioner.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "core/log.h"

MiniT2IConditioner::MiniT2IConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       std::shared_ptr<DeviceResidencyManager> residency_manager,
                                       const std::string& t5_description)
    : tokenizer_(make_t5_tokenizer(false, t5_description)) {
    // Checked before the runner is built, so that a model without the encoder fails with this
    // message.
    if (!catalogue_mentions(tensor_storage_map, "text_encoders.t5xxl")) {
        const char* what = "MiniT2I needs its T5 text encoder (text_encoders.t5xxl), which the model does not hold";
        LOG_ERROR("%s", what);
        throw std::runtime_error(what);
    }
    t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5EncoderPrefix, false,
                                     std::move(residency_manager));
}

bool MiniT2IConditioner::tokenize(const std::string& text, Tokens& out) {
    out = {};
    if (!tokenizer_.encode(text, out.ids, {})) {
        return false;
    }
    // The order matters: cut first, then mark the ids that remain as real, then pad. Three ids
    // give a mask of 1, 1, 1 and 253 zeros; 300 ids are cut to 256 and leave no padding.
    if (out.ids.size() > text_len_) {
        out.ids.resize(text_len_);
    }
    out.mask.assign(out.ids.size(), 1.0f);
    out.ids.resize(text_len_, tokenizer_.pad_token_id());
    out.mask.resize(text_len_, 0.0f);
    out.attention_mask.reserve(text_len_);
    for (float m : out.mask) {
        out.attention_mask.push_back(m > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    return true;
}

VXCondition MiniT2IConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    Tokens tokens;
    if (!tokenize(params.text, tokens)) {
        LOG_ERROR("MiniT2I: the prompt could not be tokenized");
        return {};
    }
    const int64_t len = static_cast<int64_t>(text_len_);
    VXCondition result;
    if (tokens.mask[0] == 0.0f) {
        // No real token (they come first): every position is masked, and an
        // encoder whose attention sees no key would only produce NaN.
        result.c_context = vx::Tensor<float>({t5_->config_.model_dim, len, 1}); // zeros
        result.c_global  = vx::Tensor<float>({len});
        return result;
    }
    const vx::Tensor<int> ids({len}, std::move(tokens.ids));
    const vx::Tensor<float> attention_mask({len}, std::move(tokens.attention_mask));
    vx::Tensor<float> hidden = t5_->compute(n_threads, ids, attention_mask, false); // [model_dim, 256, 1]
    if (hidden.empty()) {
        LOG_ERROR("MiniT2I T5 encoding failed");
        return {};
    }
    result.c_context = std::move(hidden);
    // The text mask is still intact here, since only the ids and the attention mask were moved out
    // of `tokens`.
    result.c_global  = vx::Tensor<float>({len}, std::move(tokens.mask));
    return result;
}

void MiniT2IConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    t5_->get_param_tensors(tensors);
}

void MiniT2IConditioner::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}
