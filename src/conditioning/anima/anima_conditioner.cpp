/*
 * Tokenizes a prompt along two routes and packs both into one condition. The main ids run through
 * the LLM here and become the context, while the T5 ids and weights are passed on as auxiliary
 * tensors without being encoded. get_learned_condition drives the sequence and takes an empty main
 * id list from tokenize as failure. The parameter methods forward to the LLM runner.
 */
#include "conditioning/anima/anima_conditioner.h"

#include <utility>

#include "core/log.h"
#include "core/text/prompt_attention.h"
#include "core/util.h"
#include "ggml.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

const char* const kPrefix        = "text_encoders.llm";
constexpr int     kEndOfText     = 151643; // "<|endoftext|>" of the Qwen2 vocabulary
constexpr size_t  kUnboundLength = 100000000;

} // namespace

AnimaConditioner::AnimaConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   std::shared_ptr<DeviceResidencyManager> residency_manager,
                                   const TokenizerConfig& tokenizers, const std::string& t5_description)
    : t5_tokenizer(make_t5_tokenizer(false, t5_description)),
      llm(std::make_shared<LLM::LLMRunner>(LLM::LLMArch::QWEN3, backend, tensor_storage_map, kPrefix, false,
                                           std::move(residency_manager))) {
    // The runner is already built by the initializer list, so its vocabulary size is known here.
    // When the configuration yields no tokenizer, the built-in Qwen2 one is used.
    tokenizer = tokenizers.create(TokenizerConfig::main, llm->config.vocab_size, kEndOfText, false, false);
    if (!tokenizer) {
        tokenizer = tokenizers.builtin<Qwen2Tokenizer>("qwen2");
    }
}

AnimaTokens AnimaConditioner::tokenize(std::string text) {
    const PromptPieces pieces = parse_prompt_logged(text);
    AnimaTokens out;
    for (const auto& [piece, weight] : pieces) {
        std::vector<int> ids;
        // One failing piece discards the whole prompt; the empty ids tell get_learned_condition to
        // return an empty condition.
        if (!tokenizer->tokenize(piece, ids, {}, false, 0, kUnboundLength, false)) {
            return {};
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    // An empty prompt yields no ids, which would look like a failure to the caller, so a single
    // end id stands in for it.
    if (out.ids.empty()) {
        out.ids.push_back(kEndOfText);
    }
    // Set after the end id may have been added, so both lists have equal length. Emphasis does not
    // reach the main ids; the piece weights are used only for T5 below.
    out.weights.assign(out.ids.size(), 1.0f);

    for (const auto& [piece, weight] : pieces) {
        std::vector<int> ids;
        if (!t5_tokenizer.encode(piece, ids, {})) {
            return {};
        }
        out.t5_ids.insert(out.t5_ids.end(), ids.begin(), ids.end());
        // The piece's value is repeated once per id, keeping ids and weights aligned: a piece of 3
        // ids adds 3 equal weights.
        out.t5_weights.insert(out.t5_weights.end(), ids.size(), piece_token_weight(piece, weight));
    }
    // Runs once after the loop, so the end id closes the whole prompt and not each piece.
    t5_tokenizer.pad_tokens(out.t5_ids, &out.t5_weights, nullptr, 0, kUnboundLength, false);
    return out;
}

VXCondition AnimaConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0     = ggml_time_ms();
    AnimaTokens   tokens = tokenize(params.text);
    if (tokens.ids.empty()) {
        return {};
    }
    const int64_t n = static_cast<int64_t>(tokens.ids.size());
    const vx::Tensor<int> ids({n, 1}, tokens.ids);
    vx::Tensor<float> hidden = llm->compute(n_threads, ids, {}, {}, {}, false, false); // [width, n, 1]
    if (hidden.empty()) {
        return {};
    }
    hidden = apply_token_weights(std::move(hidden), tokens.weights);

    VXCondition result;
    result.c_context        = std::move(hidden);
    // The length is read before the ids are moved away, and it serves both tensors.
    const int64_t m         = static_cast<int64_t>(tokens.t5_ids.size());
    result.aux_token_ids     = vx::Tensor<int>({m}, std::move(tokens.t5_ids));
    result.aux_token_weights = vx::Tensor<float>({m}, std::move(tokens.t5_weights));
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
    return result;
}

void AnimaConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors);
}

void AnimaConditioner::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    llm->model.get_param_tensor_ops(tensor_ops);
}

void AnimaConditioner::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors);
}
