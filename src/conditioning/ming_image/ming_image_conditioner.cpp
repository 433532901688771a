/*
 * Turns a text prompt into the two conditions of Ming-Image. `get_learned_condition` wraps the
 * prompt in the chat template, tokenizes it, checks the length with `fits`, runs the text encoder
 * once and cuts its output in two with `tokens_of`. A failure at one of these steps returns an
 * empty condition, while a missing tokenizer throws at construction. The parameter methods hand
 * over the encoder's tensors alone.
 */
#include "conditioning/ming_image/ming_image_conditioner.h"

#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "ggml.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

// Copies tokens [begin, end) and channels [0, channels) of a [C, L] tensor.
vx::Tensor<float> tokens_of(const vx::Tensor<float>& x, int64_t begin, int64_t end, int64_t channels) {
    // The channels of a token lie next to each other, so token t starts at t * C. With C = 4,
    // channels = 2 and tokens 1 to 3 (end excluded), elements 4, 5, 8 and 9 are copied. `channels`
    // must not exceed C, or a row would run into the next token.
    const int64_t C = x.shape()[0];
    std::vector<float> out;
    out.reserve(static_cast<size_t>((end - begin) * channels));
    for (int64_t t = begin; t < end; t++) {
        const float* row = x.values().data() + t * C;
        out.insert(out.end(), row, row + channels);
    }
    return vx::Tensor<float>({channels, end - begin}, std::move(out));
}

} // namespace

MingImageEmbedder::MingImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     std::shared_ptr<DeviceResidencyManager> residency_manager,
                                     const TokenizerConfig& tokenizers) {
    if (!tokenizers.has(TokenizerConfig::main)) {
        throw std::runtime_error("Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
    // The encoder has to exist before the tokenizer, which takes its vocabulary size from the
    // encoder's config.
    text_encoder = std::make_shared<MingImageTE::MingImageTextRunner>(backend, tensor_storage_map, prefix,
                                                                      std::move(residency_manager));
    tokenizer = tokenizers.create(TokenizerConfig::main, text_encoder->config.backbone.vocab_size, kPadId, false,
                                  false);
}

std::string MingImageEmbedder::wrap(const std::string& prompt) {
    return std::string(kTemplateHead) + prompt + kTemplateTail;
}

bool MingImageEmbedder::fits(int64_t n) const {
    // The query run and 2 further positions share the context with the prompt. If the config asked
    // for 256 queries, 32510 ids would fit and 32511 would not.
    return n + text_encoder->config.queries + 2 <= kContextLength;
}

VXCondition MingImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (params.ref_images != nullptr && !params.ref_images->empty()) {
        LOG_ERROR("Ming-Image currently supports text-to-image only");
        return {};
    }
    const int64_t    t0 = ggml_time_ms();
    std::vector<int> ids;
    if (!tokenizer->encode(wrap(params.text), ids, nullptr)) {
        return {};
    }
    if (!fits(static_cast<int64_t>(ids.size()))) {
        LOG_ERROR("Ming-Image prompt exceeds the text encoder context length");
        return {};
    }
    const vx::Tensor<float> out =
        text_encoder->compute(n_threads, std::vector<int32_t>(ids.begin(), ids.end())); // [D, Q + n]
    if (out.empty()) {
        return {};
    }
    const int64_t Q = text_encoder->config.queries;
    const int64_t L = out.shape()[1];
    VXCondition   result;
    // The first Q rows belong to the queries and are narrowed to `caption_dim` channels. The rows
    // after them, one for each id of the wrapped prompt, keep the full width.
    result.c_context = tokens_of(out, 0, Q, text_encoder->config.caption_dim);
    result.extra_hidden_states.push_back(tokens_of(out, Q, L, out.shape()[0]));
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
    return result;
}

void MingImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    text_encoder->get_param_tensors(tensors);
}

void MingImageEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    text_encoder->model.get_param_tensor_ops(tensor_ops);
}

void MingImageEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    text_encoder->get_param_tensors(tensors);
}
