// The conditioner of the Anima family: the prompt's Qwen3 hidden states are
// the context, and its T5 token ids with their emphasis weights travel beside
// them for the network's own adapter.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/llm_runner.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class Tokenizer;
class DeviceResidencyManager;
struct TokenizerConfig;

// A prompt tokenized for both sides; all empty when a segment could not be encoded.
struct AnimaTokens {
    std::vector<int>   ids;        // main (Qwen) ids, no special tokens added
    std::vector<float> weights;    // 1.0 per main id
    std::vector<int>   t5_ids;     // T5 ids closed by the end id
    std::vector<float> t5_weights; // the segment's emphasis weight per id, 1.0 for the end id
};

class AnimaConditioner : public EncoderConditioner {
public:
    std::shared_ptr<Tokenizer>      tokenizer;
    T5UniGramTokenizer              t5_tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;

    // `t5_description` replaces the embedded T5 tokenizer description when
    // not empty. Throws when a tokenizer or the text encoder cannot be made.
    AnimaConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers,
                     const std::string& t5_description = "");

    AnimaTokens tokenize(std::string text);
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {llm.get()}; }
};
