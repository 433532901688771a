// The conditioner of SD3.x: CLIP-L, CLIP-G and T5-XXL each encode the prompt
// in 77-token chunks; per chunk the two CLIP hidden states side by side
// (768 + 1280 wide, zero-padded to 4096) are followed along the token axis
// by the 77 T5 rows, and the pooled CLIP-L and CLIP-G vectors of the first
// chunk form the 2048-value global vector. An absent encoder contributes
// zeros of the shape it would have produced.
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

class SD3CLIPEmbedder : public EncoderConditioner {
public:
    // (ids, weights) of equal length, per encoder.
    using TokenList = std::pair<std::vector<int>, std::vector<float>>;

    std::shared_ptr<Tokenizer> clip_l_tokenizer_;    // set with CLIP-L weights
    std::shared_ptr<Tokenizer> clip_g_tokenizer_;    // set with CLIP-G weights
    std::optional<T5UniGramTokenizer> t5_tokenizer_; // made with the T5 encoder
    std::shared_ptr<CLIPTextModelRunner> clip_l_;
    std::shared_ptr<CLIPTextModelRunner> clip_g_;
    std::shared_ptr<T5Runner> t5_;

    // `n_layers` shrinks the CLIP towers and `t5_description` replaces the
    // built-in T5 tokenizer description (tests; 0 and "" keep them).
    // Errors of an external tokenizer propagate, and a T5 encoder whose
    // width is not the 4096 of the context is refused.
    SD3CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                    std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers,
                    int32_t n_layers = 0, const std::string& t5_description = "");

    int resolve_clip_skip(int clip_skip) const override;
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // [CLIP-L, CLIP-G, T5]; a missing encoder's list is empty. `allow_chunks`
    // applies to the CLIP streams (T5 always chunks). Empty when a tokenizer fails.
    std::vector<TokenList> tokenize(std::string text, size_t target_length, size_t max_length, bool allow_chunks);
    VXCondition get_learned_condition_common(int n_threads, std::vector<TokenList> lists, int clip_skip,
                                             bool force_zero_embeddings);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // The T5 weights only: the CLIP encoders are never split over devices.
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {clip_l_.get(), clip_g_.get(), t5_.get()}; }

private:
    // One chunk of a CLIP stream: hidden states [width, 77, 1] weighted per
    // token and, for the first chunk, the pooled vector; zeros without the
    // encoder. False (logged) when the encoder fails.
    bool encode_clip_chunk(int n_threads, CLIPTextModelRunner* runner, const Tokenizer* tokenizer,
                           const TokenList& list, size_t chunk, int64_t width, int64_t pooled_width, int clip_skip,
                           const char* name, size_t chunks, vx::Tensor<float>& hidden, vx::Tensor<float>& pooled);
};
