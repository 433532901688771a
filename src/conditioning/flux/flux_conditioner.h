// The conditioner of the Flux versions that condition on CLIP-L and T5-XXL:
// the T5 hidden states of the prompt in 256-token chunks (weighted per
// token) are the context, and the pooled CLIP-L vector of the first 75
// prompt tokens is the global vector. A missing encoder contributes zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/clip.h"
#include "model/te/t5.h"

class DeviceResidencyManager;
class Tokenizer;
struct TokenizerConfig;

class FluxCLIPEmbedder : public EncoderConditioner {
public:
    // (ids, weights) of equal length, per encoder.
    using TokenList = std::pair<std::vector<int>, std::vector<float>>;

    std::shared_ptr<Tokenizer> clip_l_tokenizer_;    // set with CLIP-L weights
    std::optional<T5UniGramTokenizer> t5_tokenizer_; // made with the T5 encoder
    std::shared_ptr<CLIPTextModelRunner> clip_l_;    // null without CLIP-L weights
    std::shared_ptr<T5Runner> t5_;                   // null without T5 weights
    size_t chunk_len_ = 256;

    // `n_layers` shrinks the CLIP tower and `t5_description` replaces the
    // built-in T5 tokenizer description (tests; 0 and "" keep them).
    // Errors of an external tokenizer propagate.
    FluxCLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers,
                     int32_t n_layers = 0, const std::string& t5_description = "");

    int resolve_clip_skip(int clip_skip) const override;
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // [CLIP-L list, T5 list]; a missing encoder's list is empty. Empty when a
    // tokenizer fails.
    std::vector<TokenList> tokenize(std::string text, size_t target_length, size_t max_length);
    VXCondition get_learned_condition_common(int n_threads, const std::vector<TokenList>& lists, int clip_skip,
                                             bool force_zero_embeddings);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // The T5 weights only: the CLIP-L encoder is never split over devices.
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {clip_l_.get(), t5_.get()}; }
};
