// The conditioner of the versions that condition on a T5-family encoder
// alone (PixArt, Chroma, Wan): the prompt with its weights becomes 512-token
// chunks, each run through the T5 or UMT5 encoder, weighted and joined; the
// additive token mask (0 for real tokens and the EOS, -inf for padding) goes
// out beside the hidden states so that the diffusion network can skip padding.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/t5.h"

class DeviceResidencyManager;

class T5CLIPEmbedder : public EncoderConditioner {
public:
    // (ids, weights, additive mask), equally long.
    using TokenLists = std::tuple<std::vector<int>, std::vector<float>, std::vector<float>>;

    std::optional<T5UniGramTokenizer> t5_tokenizer_; // made with the encoder
    std::shared_ptr<T5Runner> t5_;                   // null without T5 weights
    size_t chunk_len_ = 512;
    bool use_mask_    = false; // the encoder's attention skips padding
    int mask_pad_     = 0;     // padding positions unmasked in the returned mask

    // `model_args`: the model's key=value arguments (may be null), of which
    // "chroma_use_t5_mask" and "chroma_t5_mask_pad" are read.
    // `t5_description` replaces the built-in tokenizer description (tests).
    T5CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, bool use_mask, int mask_pad,
                   bool is_umt5, std::shared_ptr<DeviceResidencyManager> residency_manager, const char* model_args,
                   const std::string& t5_description = "");

    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // Empty lists without an encoder or when the tokenizer fails.
    TokenLists tokenize(std::string text, size_t target_length, size_t max_length);
    // T5 has no clip skip: `clip_skip` is ignored.
    VXCondition get_learned_condition_common(int n_threads, const TokenLists& tokens, int clip_skip,
                                             bool force_zero_embeddings);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {t5_.get()}; }
};
