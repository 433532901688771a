// The conditioner of the SD 1.x, SD 2.x and SDXL families: prompts with
// emphasis and BREAK become 77-token chunks, each evaluated by one CLIP text
// encoder (two side by side for SDXL), weighted per token and concatenated;
// the pair adds the pooled-plus-size vector. Textual-inversion embeddings
// named by the user are read on the first prompt that uses their name and
// become extra rows of the token table (ids from 49408 on). The family's
// builder says which encoders a version runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/clip.h"

class Tokenizer;
class DeviceResidencyManager;
struct TokenizerConfig;

// The CLIP text encoders a version's conditioning runs; they also give the
// padding id and the default clip skip.
enum class ClipTextEncoders {
    none,           // no text encoder: nothing is conditioned
    vit_l,          // ViT-L/14 with its final norm: padding with end-of-text, clip skip 1
    vit_h,          // ViT-H/14 with its final norm: padding with 0, clip skip 2
    vit_l_and_bigg, // ViT-L/14 and ViT-bigG/14 side by side, plus the pooled-plus-size vector: clip skip 2
};

class FrozenCLIPEmbedderWithCustomWords : public EncoderConditioner {
public:
    ClipTextEncoders encoders;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<CLIPTextModelRunner> text_model;
    std::shared_ptr<CLIPTextModelRunner> text_model2; // the ViT-bigG/14 of the pair only
    std::map<std::string, std::string> embedding_map; // lower-cased name -> file path
    int custom_row_count = 0;
    std::vector<uint8_t> custom_token_rows;  // rows in text_model's token-table type
    std::vector<uint8_t> custom_token_rows2; // rows in text_model2's token-table type
    std::map<std::string, std::pair<int, int>> embedding_ranges;

    // `n_layers` shrinks the encoders for tests; 0 keeps their depth.
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                      const std::map<std::string, std::string>& embeddings, ClipTextEncoders encoders,
                                      std::shared_ptr<DeviceResidencyManager> residency_manager,
                                      const TokenizerConfig& tokenizers, int32_t n_layers = 0);

    int resolve_clip_skip(int clip_skip) const override;
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // (ids, weights) wrapped and padded by the tokenizer; empty on failure.
    std::pair<std::vector<int>, std::vector<float>> tokenize(const std::string& text, size_t target_length,
                                                             size_t max_length, bool allow_chunks);
    VXCondition get_learned_condition_common(int n_threads, const std::vector<int>& tokens,
                                             const std::vector<float>& weights, int clip_skip, int width, int height,
                                             bool force_zero_embeddings);
    bool append_embedding_tokens(std::string& word, std::vector<int>& ids);
    bool load_embedding(const std::string& name, const std::string& path, std::vector<int>& ids);
    bool convert_token_to_id(const std::string& text, std::vector<int>& ids);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {text_model.get(), text_model2.get()}; }
};
