// The conditioner of MiniT2I: the prompt becomes exactly 256 T5 token
// positions (no end-of-sequence token, padded or cut), run through the T5
// encoder; the condition carries the last hidden states and a 1.0/0.0 text
// mask of the real tokens, which the network uses to put its mask token in
// place of every padding position.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/t5.h"

class DeviceResidencyManager;

class MiniT2IConditioner : public EncoderConditioner {
public:
    // The 256 ids handed to the encoder, the 1.0/0.0 mask of real tokens and
    // the encoder's additive mask (0 for a real token, -inf for padding).
    struct Tokens {
        std::vector<int> ids;
        std::vector<float> mask;
        std::vector<float> attention_mask;
    };

    T5UniGramTokenizer tokenizer_; // the T5 vocabulary, not the UMT5 one
    std::shared_ptr<T5Runner> t5_;
    size_t text_len_ = 256;

    // Throws std::runtime_error when the catalogue holds no T5 encoder (a
    // model that could not read its prompts is refused at load) or when the
    // tokenizer description is unusable. `t5_description` replaces the
    // built-in tokenizer description (tests).
    MiniT2IConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       std::shared_ptr<DeviceResidencyManager> residency_manager,
                       const std::string& t5_description = "");

    // False when the tokenizer fails on the text.
    bool tokenize(const std::string& text, Tokens& out);

    // Reads only the prompt text. Empty when tokenizing or the encoder fails;
    // a text without ids skips the encoder and gives zero states and a zero mask.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {t5_.get()}; }
};
